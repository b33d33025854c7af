#pragma once

#include <QString>

namespace corvane {

// The diagnostic log: plain lines on standard error with the prefix "Corvane: ". No levels.
// Never pass a password, key, token or proof to it.
void log(const QString& line);

} // namespace corvane
