#pragma once

#include <string_view>

namespace corvane::server {

// One line on standard error with a UTC time stamp. Never pass passwords, tokens, keys or
// credentials here.
void logLine(std::string_view text);

} // namespace corvane::server
