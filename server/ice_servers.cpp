/*
 * Builds the ICE server list for one device from the configuration, with a TURN login that carries
 * its own expiry time.
 */
#include "ice_servers.h"

#include "crypto.h"

namespace corvane::server {

std::optional<nlohmann::json> iceServersFor(const ServerConfig& config, const std::string& deviceId,
                                            std::int64_t nowSeconds) {
    if (!config.iceServers && !config.turn)
        return std::nullopt;
    nlohmann::json list = config.iceServers ? *config.iceServers : nlohmann::json::array();
    if (config.turn) {
        // With nowSeconds 1000, ttlSeconds 600 and device "abc" the username is "1600:abc".
        const std::string username = std::to_string(nowSeconds + config.turn->ttlSeconds) + ":" + deviceId;
        list.push_back({{"urls", config.turn->urls},
                        {"username", username},
                        {"credential", base64Encode(hmacSha1(config.turn->secret, username))}});
    }
    return list;
}

} // namespace corvane::server
