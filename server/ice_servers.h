#pragma once

#include "config.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::server {

// The "iceServers" of a "registered" message: the configured list as given, plus, when a TURN
// shared secret is set, a TURN entry with time-limited credentials in the usual REST form
// (username "expiry:deviceId", credential Base64 of HMAC-SHA-1 of the username under the secret).
// Nothing when neither is configured, so the client keeps its default.
std::optional<nlohmann::json> iceServersFor(const ServerConfig& config, const std::string& deviceId,
                                            std::int64_t nowSeconds);

} // namespace corvane::server
