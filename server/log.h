#pragma once

#include <string>
#include <string_view>

namespace corvane::server {

// One line on standard error with a UTC time stamp. Never pass passwords, tokens, keys or
// credentials here.
void logLine(std::string_view text);

// The same, for warnings a client can cause at will (bad hellos, 404s, refused connections): per
// `key` (the kind of warning and the remote address) at most a few lines every ten seconds; the
// next line that passes says how many were left out.
void logLimited(const std::string& key, std::string_view text);

} // namespace corvane::server
