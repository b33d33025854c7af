#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>

namespace corvane {

// n bytes from the operating system's cryptographically secure random source.
QByteArray randomBytes(int n);
// Base64 (standard alphabet, padded) of n secure random bytes.
QString randomBase64(int n);

// Iterations of the unattended-access key derivation; viewers and hosts must agree on it.
inline constexpr int pbkdf2Iterations = 100000;

// PBKDF2-HMAC-SHA-256 with a 32-byte result, the password as the HMAC key.
QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt, int iterations);
// The unattended-access key: pbkdf2 with pbkdf2Iterations.
QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt);

// Base64 of pbkdf2(UTF-8 of password, Base64-decoded salt), computed on the worker pool: it takes
// a noticeable fraction of a second. Continue with .then(context, ...) to get back to the caller's
// thread.
QFuture<QString> deriveKey(const QString& password, const QString& salt);

// Base64 of HMAC-SHA-256 under the Base64-decoded key over UTF-8 of nonce:first:second.
// Throws std::invalid_argument when the key is not valid Base64.
QString authProof(const QString& key, const QString& nonce, const QString& first, const QString& second);

} // namespace corvane
