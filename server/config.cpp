#include "config.h"

#include <fstream>
#include <sstream>

namespace corvane::server {

namespace {

using nlohmann::json;

bool readPositive(const json& object, const char* name, double& out, std::string& error) {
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

template <class T>
bool readPositiveInteger(const json& object, const char* name, T& out, std::string& error) {
    double value = static_cast<double>(out);
    if (!readPositive(object, name, value, error))
        return false;
    out = static_cast<T>(value);
    return true;
}

bool parseLimits(const json& limits, Limits& out, std::string& error) {
    if (!limits.is_object()) {
        error = "limits must be an object";
        return false;
    }
    double liveness = static_cast<double>(out.livenessTimeout.count());
    double idle = static_cast<double>(out.idleTimeout.count());
    const bool ok =
        readPositiveInteger(limits, "maxConnections", out.maxConnections, error) &&
        readPositiveInteger(limits, "maxMessageBytes", out.maxMessageBytes, error) &&
        readPositiveInteger(limits, "hardMessageBytes", out.hardMessageBytes, error) &&
        readPositive(limits, "messagesPerSecond", out.messagesPerSecond, error) &&
        readPositive(limits, "messageBurst", out.messageBurst, error) &&
        readPositiveInteger(limits, "connectsPerMinute", out.connectsPerMinute, error) &&
        readPositiveInteger(limits, "connectsPerMinutePerAddress", out.connectsPerMinutePerAddress, error) &&
        readPositiveInteger(limits, "loginsPerMinute", out.loginsPerMinute, error) &&
        readPositiveInteger(limits, "loginsPerMinutePerAddress", out.loginsPerMinutePerAddress, error) &&
        readPositiveInteger(limits, "maxQueuedBytes", out.maxQueuedBytes, error) &&
        readPositive(limits, "livenessTimeoutMs", liveness, error) &&
        readPositive(limits, "idleTimeoutSeconds", idle, error);
    if (!ok)
        return false;
    out.livenessTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(liveness));
    out.idleTimeout = std::chrono::seconds(static_cast<std::int64_t>(idle));
    if (out.hardMessageBytes < out.maxMessageBytes)
        out.hardMessageBytes = out.maxMessageBytes;
    return true;
}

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

std::optional<ServerConfig> loadConfig(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the settings file " + path;
        return std::nullopt;
    }
    std::stringstream content;
    content << file.rdbuf();
    const json root = json::parse(content.str(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        error = "the settings file " + path + " is not a JSON object";
        return std::nullopt;
    }
    ServerConfig config;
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
        TurnSettings settings;
        settings.urls = turn["urls"];
        settings.secret = turn["secret"].get<std::string>();
        if (turn.contains("ttlSeconds")) {
            if (!turn["ttlSeconds"].is_number_integer() || turn["ttlSeconds"].get<std::int64_t>() <= 0) {
                error = "turn.ttlSeconds must be a positive integer";
                return std::nullopt;
            }
            settings.ttlSeconds = turn["ttlSeconds"].get<std::int64_t>();
        }
        config.turn = settings;
    }
    for (const auto& [name, target] :
         {std::pair{"updatesDir", &config.updatesDir}, std::pair{"cert", &config.certFile},
          std::pair{"key", &config.keyFile}}) {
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

std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error) {
    CommandLine out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        } else if (arg == "--config") {
            if (!value(out.configFile))
                return std::nullopt;
        } else if (arg == "--threads") {
            std::string count;
            if (!value(count))
                return std::nullopt;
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
    if (out.help)
        return out;
    if (out.dataDir.empty()) {
        error = "--data FOLDER is required";
        return std::nullopt;
    }
    return out;
}

const char* usageText() {
    return "usage: corvane-server --listen ADDRESS:PORT --data FOLDER [--cert FILE --key FILE | --dev | "
           "--plain]\n"
           "                      [--config FILE]\n"
           "  --listen ADDRESS:PORT  where to listen (port 0 picks a free port; default 127.0.0.1:8443)\n"
           "  --data FOLDER          the database, the server key and the development certificate\n"
           "  --cert FILE --key FILE the TLS certificate chain and private key (PEM)\n"
           "  --dev                  generate and use a development CA and certificate in the data folder\n"
           "  --plain                serve unencrypted ws:// (loopback addresses only)\n"
           "  --config FILE          JSON settings: iceServers, turn, updatesDir, cert, key, limits\n"
           "  --threads N            threads running the network (default 2)\n";
}

} // namespace corvane::server
