#pragma once

#include <QByteArray>
#include <QString>

namespace corvane {

// n bytes from the operating system's cryptographically secure random source.
QByteArray randomBytes(int n);
// Base64 (standard alphabet, padded) of n secure random bytes.
QString randomBase64(int n);

} // namespace corvane
