/*
 * Turns the JSON settings file and the command line into checked structs, and works out how many
 * bytes one connection's send queue must be able to hold. Both loaders fill a struct that starts
 * with its defaults and, at the first problem, put a text in `error` and return nullopt, so a
 * caller never gets a half-checked result. loadConfig checks the shape of a setting before storing
 * it and hands the "limits" object to parseLimits, whose numbers all go through readPositive.
 * parseCommandLine records the path given with --config but does not load it. queueCapFor rests on
 * the sums in largestReplyBytes, which must keep up with what replies contain.
 */
#include "config.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvane::server {

namespace {

using nlohmann::json;

// Leaves `out` alone when the key is absent, which is how a default survives: the caller puts it
// there first. A present value must be a JSON number above zero, so "20", null, 0 and -5 are all
// refused with an error naming the setting.
bool readPositive(const json& object, const char* name, double& out, std::string& error) {
    // The object is const, and operator[] on a const json must not be given a missing key, so this
    // test has to come first.
    if (!object.contains(name))
        return true;
    const json& value = object[name];
    if (!value.is_number() || value.get<double>() <= 0) {
        error = std::string("limits.") + name + " must be a positive number";
        return false;
    }
    out = value.get<double>();
    return true;
}

// Goes through a double so that one check serves all the integer types. The default makes the trip
// too: without the key, 20000 becomes 20000.0 and comes back unchanged. A fraction is cut off, so
// 2.9 becomes 2.
template <class T>
bool readPositiveInteger(const json& object, const char* name, T& out, std::string& error) {
    double value = static_cast<double>(out);
    if (!readPositive(object, name, value, error))
        return false;
    out = static_cast<T>(value);
    return true;
}

// Writes over the defaults in `out` as it goes. Some fields may already have changed when it
// returns false, so the caller must then drop the whole struct, as loadConfig does.
bool parseLimits(const json& limits, Limits& out, std::string& error) {
    if (!limits.is_object()) {
        error = "limits must be an object";
        return false;
    }
    // Durations are read as plain numbers in the unit their key names, starting from the current
    // value: helloTimeout holds 5000 ms, so a missing helloTimeoutMs yields 5000 again. A new
    // duration needs a variable here, a read in the chain and a conversion after it.
    double liveness = static_cast<double>(out.livenessTimeout.count());
    double idle = static_cast<double>(out.idleTimeout.count());
    double hello = static_cast<double>(out.helloTimeout.count());
    double write = static_cast<double>(out.writeTimeout.count());
    double download = static_cast<double>(out.downloadIdleTimeout.count());
    double grace = static_cast<double>(out.sessionGrace.count());
    // The chain stops at the first bad setting, so `error` describes that one and later ones are
    // not looked at. A key that is not listed here is ignored without an error, and the default
    // stays in force.
    const bool ok =
        readPositiveInteger(limits, "maxConnections", out.maxConnections, error) &&
        readPositiveInteger(limits, "maxConnectionsPerAddress", out.maxConnectionsPerAddress, error) &&
        readPositiveInteger(limits, "maxUnregisteredConnections", out.maxUnregisteredConnections, error) &&
        readPositive(limits, "helloTimeoutMs", hello, error) &&
        readPositiveInteger(limits, "maxTotalQueuedBytes", out.maxTotalQueuedBytes, error) &&
        readPositive(limits, "writeTimeoutSeconds", write, error) &&
        readPositiveInteger(limits, "storageThreads", out.storageThreads, error) &&
        readPositiveInteger(limits, "storageQueue", out.storageQueue, error) &&
        readPositiveInteger(limits, "hashThreads", out.hashThreads, error) &&
        readPositiveInteger(limits, "hashQueue", out.hashQueue, error) &&
        readPositiveInteger(limits, "requestsPerAccount", out.requestsPerAccount, error) &&
        readPositiveInteger(limits, "maxBookEntries", out.maxBookEntries, error) &&
        readPositiveInteger(limits, "maxGroups", out.maxGroups, error) &&
        readPositiveInteger(limits, "maxSessionsListed", out.maxSessionsListed, error) &&
        readPositive(limits, "tokenLifetimeDays", out.tokenLifetimeDays, error) &&
        readPositive(limits, "downloadIdleTimeoutSeconds", download, error) &&
        readPositiveInteger(limits, "maxMessageBytes", out.maxMessageBytes, error) &&
        readPositiveInteger(limits, "hardMessageBytes", out.hardMessageBytes, error) &&
        readPositive(limits, "messagesPerSecond", out.messagesPerSecond, error) &&
        readPositive(limits, "messageBurst", out.messageBurst, error) &&
        readPositiveInteger(limits, "connectsPerMinute", out.connectsPerMinute, error) &&
        readPositiveInteger(limits, "connectsPerMinutePerAddress", out.connectsPerMinutePerAddress, error) &&
        readPositiveInteger(limits, "loginsPerMinute", out.loginsPerMinute, error) &&
        readPositiveInteger(limits, "loginsPerMinutePerAddress", out.loginsPerMinutePerAddress, error) &&
        readPositiveInteger(limits, "newDevicesPerHourPerAddress", out.newDevicesPerHourPerAddress, error) &&
        readPositive(limits, "deviceExpiryDays", out.deviceExpiryDays, error) &&
        readPositiveInteger(limits, "maxQueuedBytes", out.maxQueuedBytes, error) &&
        readPositive(limits, "livenessTimeoutMs", liveness, error) &&
        readPositive(limits, "idleTimeoutSeconds", idle, error) &&
        readPositive(limits, "sessionGraceMs", grace, error);
    if (!ok)
        return false;
    out.livenessTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(liveness));
    out.idleTimeout = std::chrono::seconds(static_cast<std::int64_t>(idle));
    out.helloTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(hello));
    out.sessionGrace = std::chrono::milliseconds(static_cast<std::int64_t>(grace));
    // The cast cuts fractions, so 0.5 passes the check for a positive number but becomes 0. The
    // max lifts that to one second, since a zero timeout would expire at once.
    out.writeTimeout = std::chrono::seconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(write)));
    out.downloadIdleTimeout =
        std::chrono::seconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(download)));
    // Checked after the conversion to int, so the bound applies to the values that are kept: 16.5
    // has become 16 by now and passes.
    if (out.storageThreads > 16 || out.hashThreads > 16) {
        error = "limits.storageThreads and limits.hashThreads are at most 16";
        return false;
    }
    // Keeps the hard limit from falling below the ordinary one. If maxMessageBytes is set to
    // 1048576 and hardMessageBytes stays at its default of 262144, both end up as 1048576;
    // otherwise a frame of allowed size could already be past the hard limit.
    if (out.hardMessageBytes < out.maxMessageBytes)
        out.hardMessageBytes = out.maxMessageBytes;
    return true;
}

// Accepts "a" and ["a", "b"]. An empty array is refused, so a value that passes names at least one
// string.
bool isStringOrStrings(const json& value) {
    if (value.is_string())
        return true;
    if (!value.is_array() || value.empty())
        return false;
    for (const auto& item : value)
        if (!item.is_string())
            return false;
    return true;
}

// Writes `port` only on success. The digit and length tests run first so that stoul cannot throw:
// at most 99999 reaches it, and signs, spaces and empty text are turned away. Port 0 passes, which
// the usage text offers for picking a free port.
bool parsePort(const std::string& text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

// What one entry can take once serialised. Texts are cleaned of control characters before they are
// stored or sent, so a code point costs at most 4 bytes (a quote or backslash 2); credentials are
// Base64; integers at most 20 characters.
std::size_t largestReplyBytes(const Limits& limits) {
    constexpr std::size_t perText = 4;
    constexpr std::size_t integer = 20;
    constexpr std::size_t deviceMembers = 160; // member names, quotes, braces, "online":false
    // Comes to 160 + 9 + 400 + 400 + 128 + 60 + 256 = 1413 bytes. The 100 and 32 are text lengths
    // in code points, so the bound holds only while longer texts are refused elsewhere. Raise it
    // when a device entry gains a member or a text may grow.
    constexpr std::size_t device = deviceMembers + 9 + 100 * perText /*alias*/ + 100 * perText /*name*/ +
                                   32 * perText /*platform*/ + 3 * integer + 2 * 128 /*credential*/;
    // 24 + 20 + 400 = 444 bytes for a group; the session below comes to 100 + 32 + 8 + 60 + 400 =
    // 600.
    constexpr std::size_t group = 24 + integer + 100 * perText;
    constexpr std::size_t session = 100 + 32 + 8 + 3 * integer + 100 * perText;
    constexpr std::size_t envelope = 128;
    // Devices and groups are added because they count as one reply, while the session list is a
    // separate one, so only the larger of the two matters. With the default limits the book takes
    // 10000 * 1413 + 1000 * 444 = 14574000 bytes and the sessions 5000 * 600 = 3000000.
    const std::size_t book = limits.maxBookEntries * device + limits.maxGroups * group;
    const std::size_t sessions = limits.maxSessionsListed * session;
    // The reply carries the request's "rid" back, which is at most a whole frame.
    return std::max(book, sessions) + envelope + limits.maxMessageBytes;
}

// With the default limits the reply bound is 14574000 + 128 + 65536 = 14639664 bytes, which beats
// the 4194304 of maxQueuedBytes. Lowering maxQueuedBytes alone therefore changes nothing there;
// the book limits have to come down as well.
std::size_t queueCapFor(const Limits& limits) {
    return std::max(limits.maxQueuedBytes, largestReplyBytes(limits));
}

std::optional<ServerConfig> loadConfig(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the settings file " + path;
        return std::nullopt;
    }
    std::stringstream content;
    content << file.rdbuf();
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // next test reports together with a root that is not an object.
    const json root = json::parse(content.str(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        error = "the settings file " + path + " is not a JSON object";
        return std::nullopt;
    }
    ServerConfig config;
    // An explicit null counts as absent. An empty array passes the loop below and is stored, so
    // "no servers" stays distinct from "not configured".
    if (root.contains("iceServers") && !root["iceServers"].is_null()) {
        const json& ice = root["iceServers"];
        if (!ice.is_array()) {
            error = "iceServers must be an array";
            return std::nullopt;
        }
        for (const auto& server : ice)
            if (!server.is_object() || !server.contains("urls") || !isStringOrStrings(server["urls"])) {
                error = "every entry of iceServers needs \"urls\" (a string or an array of strings)";
                return std::nullopt;
            }
        config.iceServers = ice;
    }
    if (root.contains("turn") && !root["turn"].is_null()) {
        const json& turn = root["turn"];
        if (!turn.is_object() || !turn.contains("urls") || !isStringOrStrings(turn["urls"]) ||
            !turn.contains("secret") || !turn["secret"].is_string() ||
            turn["secret"].get<std::string>().empty()) {
            error = "turn needs \"urls\" and a non-empty \"secret\"";
            return std::nullopt;
        }
        // Filled aside and assigned to config.turn last, so the optional holds a value only once
        // the whole block has been checked.
        TurnSettings settings;
        settings.urls = turn["urls"];
        settings.secret = turn["secret"].get<std::string>();
        if (turn.contains("ttlSeconds")) {
            // Only a JSON integer will do: 3600.0 and "3600" are refused. Without the key, the
            // default of 24 hours stays.
            if (!turn["ttlSeconds"].is_number_integer() || turn["ttlSeconds"].get<std::int64_t>() <= 0) {
                error = "turn.ttlSeconds must be a positive integer";
                return std::nullopt;
            }
            settings.ttlSeconds = turn["ttlSeconds"].get<std::int64_t>();
        }
        config.turn = settings;
    }
    // Pairs each key with the address of the member it fills, so a new text setting needs just one
    // more pair. A missing key leaves the member empty; null is an error here, unlike for
    // iceServers and turn.
    for (const auto& [name, target] :
         {std::pair{"updatesDir", &config.updatesDir}, std::pair{"webDir", &config.webDir},
          std::pair{"cert", &config.certFile}, std::pair{"key", &config.keyFile},
          std::pair{"database", &config.database}}) {
        if (!root.contains(name))
            continue;
        if (!root[name].is_string()) {
            error = std::string(name) + " must be a string";
            return std::nullopt;
        }
        *target = root[name].get<std::string>();
    }
    if (root.contains("limits") && !parseLimits(root["limits"], config.limits, error))
        return std::nullopt;
    return config;
}

// Reads arguments from left to right, so when an option is repeated the last one wins. Values are
// stored as given except for the address, port and thread count; whether files or folders exist is
// not looked at.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error) {
    CommandLine out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the value and advances the loop's own `i`, captured by
        // reference, so the loop does not read the value as an option.
        auto value = [&](std::string& target) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            target = argv[++i];
            return true;
        };
        if (arg == "--listen") {
            std::string listen;
            if (!value(listen))
                return std::nullopt;
            // Splits at the last colon because an IPv6 address has colons of its own. "[::1]:8443"
            // gives port 8443 and the address "[::1]", whose brackets are stripped below to leave
            // "::1".
            const auto colon = listen.rfind(':');
            if (colon == std::string::npos || !parsePort(listen.substr(colon + 1), out.listenPort)) {
                error = "--listen wants ADDRESS:PORT, got " + listen;
                return std::nullopt;
            }
            out.listenAddress = listen.substr(0, colon);
            if (out.listenAddress.size() >= 2 && out.listenAddress.front() == '[' &&
                out.listenAddress.back() == ']')
                out.listenAddress = out.listenAddress.substr(1, out.listenAddress.size() - 2);
        } else if (arg == "--data") {
            if (!value(out.dataDir))
                return std::nullopt;
        } else if (arg == "--cert") {
            if (!value(out.certFile))
                return std::nullopt;
        } else if (arg == "--key") {
            if (!value(out.keyFile))
                return std::nullopt;
        } else if (arg == "--web") {
            if (!value(out.webDir))
                return std::nullopt;
        } else if (arg == "--database") {
            if (!value(out.database))
                return std::nullopt;
        } else if (arg == "--config") {
            if (!value(out.configFile))
                return std::nullopt;
        } else if (arg == "--threads") {
            std::string count;
            if (!value(count))
                return std::nullopt;
            // Comparing a single character spares a number parser: "12", "0" and "-1" all fail,
            // and '4' - '0' gives 4.
            if (count.size() != 1 || count[0] < '1' || count[0] > '8') {
                error = "--threads wants a number from 1 to 8";
                return std::nullopt;
            }
            out.threads = count[0] - '0';
        } else if (arg == "--dev") {
            out.dev = true;
        } else if (arg == "--plain") {
            out.plain = true;
        } else if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else {
            error = "unknown argument " + arg;
            return std::nullopt;
        }
    }
    // Help is answered before the check for --data, so that --help works alone. A bad argument
    // anywhere on the line still fails first, because the loop runs to the end.
    if (out.help)
        return out;
    if (out.dataDir.empty()) {
        error = "--data FOLDER is required";
        return std::nullopt;
    }
    return out;
}

// Returns one static string, which the caller must not free. The defaults it quotes are copies of
// those in CommandLine, so change both together.
const char* usageText() {
    return "usage: corvane-server --listen ADDRESS:PORT --data FOLDER [--cert FILE --key FILE | --dev | "
           "--plain]\n"
           "                      [--config FILE] [--web FOLDER] [--database postgresql://...]\n"
           "  --listen ADDRESS:PORT  where to listen (port 0 picks a free port; default 127.0.0.1:8443)\n"
           "  --data FOLDER          the database, the server key and the development certificate\n"
           "  --cert FILE --key FILE the TLS certificate chain and private key (PEM)\n"
           "  --dev                  generate and use a development CA and certificate in the data folder\n"
           "  --plain                serve unencrypted ws:// (loopback addresses only)\n"
           "  --config FILE          JSON settings: iceServers, turn, updatesDir, webDir, cert, key,\n"
           "                         database, limits\n"
           "  --database URL         PostgreSQL instead of the SQLite file in the data folder\n"
           "  --web FOLDER           serve the web page from FOLDER at / (overrides webDir)\n"
           "  --threads N            threads running the network (default 2)\n";
}

} // namespace corvane::server
