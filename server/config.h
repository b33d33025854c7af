#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::server {

struct Limits {
    std::size_t maxConnections = 20000;
    // Larger text frames are refused with an error; past the hard limit the connection is closed.
    std::size_t maxMessageBytes = 64 * 1024;
    std::size_t hardMessageBytes = 256 * 1024;
    // Per connection: a token bucket of messages.
    double messagesPerSecond = 100;
    double messageBurst = 400;
    // "connect" attempts, per connection and per remote address, in a sliding minute.
    int connectsPerMinute = 20;
    int connectsPerMinutePerAddress = 120;
    // Login and registration attempts, per connection and per remote address, in a sliding minute.
    int loginsPerMinute = 10;
    int loginsPerMinutePerAddress = 30;
    // Bytes queued for a client that does not read before it is dropped.
    std::size_t maxQueuedBytes = 4 * 1024 * 1024;
    // How long a device's current connection has to answer a ping before a new one replaces it.
    std::chrono::milliseconds livenessTimeout{2000};
    // A connection that sends nothing for this long (not even a pong) is closed.
    std::chrono::seconds idleTimeout{60};
};

struct TurnSettings {
    nlohmann::json urls; // string or array of strings
    std::string secret;
    std::int64_t ttlSeconds = 24 * 3600;
};

// The settings file given with --config.
struct ServerConfig {
    std::optional<nlohmann::json> iceServers; // sent as given when present, even empty
    std::optional<TurnSettings> turn;
    std::string updatesDir;
    std::string certFile;
    std::string keyFile;
    Limits limits;
};

// Reads and checks the file; on failure returns nullopt and sets `error`.
std::optional<ServerConfig> loadConfig(const std::string& path, std::string& error);

struct CommandLine {
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 8443;
    std::string dataDir;
    std::string certFile;
    std::string keyFile;
    std::string configFile;
    int threads = 2; // of the io_context
    bool dev = false;
    bool plain = false;
    bool help = false;
};

std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error);
const char* usageText();

} // namespace corvane::server
