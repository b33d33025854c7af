#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::server {

struct Limits {
    std::size_t maxConnections = 20000;
    // Connections from one address (an IPv6 /64 counts as one address).
    std::size_t maxConnectionsPerAddress = 256;
    // Connections that have not registered yet (TLS, upgrade, hello), all addresses together.
    std::size_t maxUnregisteredConnections = 2000;
    // From accepting the socket to a valid hello.
    std::chrono::milliseconds helloTimeout{5000};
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
    // Keys registered for the first time from one remote address in a sliding hour.
    int newDevicesPerHourPerAddress = 120;
    // A device that registered once, never again, never took part in a session and is in nobody's
    // book is forgotten this long after its registration.
    double deviceExpiryDays = 90;
    // Bytes queued for a client that does not read before it is dropped (raised to fit the largest
    // reply the limits below allow: see queueCapFor).
    std::size_t maxQueuedBytes = 4 * 1024 * 1024;
    // Bytes queued for all clients together; past it, a client that is behind is dropped.
    std::size_t maxTotalQueuedBytes = 96 * 1024 * 1024;
    // A frame that is not taken by the client in this time means it stopped reading.
    std::chrono::seconds writeTimeout{30};
    // The storage and password-hashing workers: threads, and how much work may wait for them.
    int storageThreads = 1;
    std::size_t storageQueue = 256;
    int hashThreads = 1;
    std::size_t hashQueue = 16;
    // Requests of one account waiting for or running on the storage worker.
    int requestsPerAccount = 4;
    // Sizes of what one account keeps and is sent back.
    std::size_t maxBookEntries = 10000;
    std::size_t maxGroups = 1000;
    std::size_t maxSessionsListed = 5000;
    // An account token unused for this long stops working; every use renews it.
    double tokenLifetimeDays = 90;
    // A download that takes no bytes for this long is cut.
    std::chrono::seconds downloadIdleTimeout{30};
    // How long a device's current connection has to answer a ping before a new one replaces it.
    std::chrono::milliseconds livenessTimeout{2000};
    // A connection that sends nothing for this long (not even a pong) is closed.
    std::chrono::seconds idleTimeout{60};
    // How long the running sessions of a device whose connection ended wait for it to come back
    // before they end and their peers are told.
    std::chrono::milliseconds sessionGrace{60000};
};

// The largest reply an allowed request can produce, in bytes of JSON.
std::size_t largestReplyBytes(const Limits& limits);
// The queue cap of one connection: the setting, raised so that no allowed reply exceeds it.
std::size_t queueCapFor(const Limits& limits);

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
    std::string webDir; // the web page's files, served at /
    std::string certFile;
    std::string keyFile;
    std::string database; // a postgresql:// URL; empty: SQLite in the data folder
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
    std::string webDir;   // --web, overrides the setting
    std::string database; // --database, overrides the setting
    int threads = 2;      // of the io_context
    bool dev = false;
    bool plain = false;
    bool help = false;
};

std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error);
const char* usageText();

} // namespace corvane::server
