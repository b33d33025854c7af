#include "signaling_service.h"

#include "ice_servers.h"
#include "log.h"
#include "validation.h"

namespace corvane::server {

using nlohmann::json;

namespace {

const char* const invalidMessage = "Messaggio non valido";
const char* const tooLarge = "Messaggio troppo grande";
const char* const tooManyMessages = "Troppi messaggi: rallenta";
const char* const tooManyRequests = "Troppe richieste, riprova tra poco";
const char* const notRegistered = "Dispositivo non registrato";
const char* const unreachable = "Dispositivo non trovato o non in linea";
const char* const selfConnect = "Non puoi collegarti a questo stesso dispositivo";
const char* const tooManyConnects = "Troppi tentativi di connessione, riprova tra un minuto";
const char* const badHello = "Registrazione non valida";
const char* const openElsewhere = "Dispositivo già collegato";

constexpr std::size_t maxKeyBytes = 256;
constexpr std::size_t maxTokenBytes = 512;
constexpr std::size_t maxDeviceName = 100;
constexpr std::size_t maxPlatform = 32;
constexpr int maxJsonDepth = 16;

bool isPeerType(const std::string& type) {
    return type == "challenge" || type == "auth" || type == "accept" || type == "reject" ||
           type == "signal" || type == "hangup";
}

// A limited text member: absent or null gives empty, a wrong type or an overlong text fails.
bool optionalText(const json& message, const char* name, std::size_t maxLength, std::string& out) {
    const auto it = message.find(name);
    if (it == message.end() || it->is_null())
        return true;
    if (!it->is_string() || utf8Length(it->get<std::string>()) > maxLength)
        return false;
    out = it->get<std::string>();
    return true;
}

} // namespace

SignalingService::SignalingService(ServerContext& context) : m_context(context), m_requests(context) {}

void SignalingService::onOpen(const std::shared_ptr<Connection>& connection) {
    logLine("connection " + std::to_string(connection->serial()) + " opened from " + connection->address());
}

void SignalingService::sendError(const std::shared_ptr<Connection>& connection, const char* text) {
    connection->send(json{{"type", "error"}, {"message", text}});
}

bool SignalingService::withinRate(const std::shared_ptr<Connection>& connection, const json* message) {
    ConnectionState& state = connection->state();
    const auto now = std::chrono::steady_clock::now();
    if (state.messages.take(now))
        return true;
    // A request still gets its one reply; other messages are dropped with at most one warning a
    // second, so that a flood is not answered by a flood.
    if (message && message->contains("rid")) {
        Replier(connection, (*message)["rid"]).fail(tooManyRequests);
    } else if (now - state.lastFloodWarning >= std::chrono::seconds(1)) {
        state.lastFloodWarning = now;
        logLine("connection " + std::to_string(connection->serial()) + " is sending too fast");
        sendError(connection, tooManyMessages);
    }
    return false;
}

void SignalingService::onText(const std::shared_ptr<Connection>& connection, std::string_view text) {
    if (connection->state().phase == ConnectionState::Phase::refused)
        return;
    json message;
    if (nestingWithin(text, maxJsonDepth))
        message = json::parse(text.begin(), text.end(), nullptr, false);
    if (!withinRate(connection, message.is_object() ? &message : nullptr))
        return;
    if (!message.is_object()) {
        sendError(connection, invalidMessage);
        return;
    }
    const auto typeIt = message.find("type");
    if (message.contains("rid")) {
        m_requests.handle(connection, message);
        return;
    }
    if (typeIt == message.end() || !typeIt->is_string()) {
        sendError(connection, invalidMessage);
        return;
    }
    const std::string type = typeIt->get<std::string>();
    if (type == "hello") {
        onHello(connection, message);
    } else if (type == "connect") {
        onConnect(connection, message);
    } else if (isPeerType(type)) {
        onPeerMessage(connection, std::move(message));
    }
    // Other one-way types are ignored, so that a newer client does not trip an older server.
}

void SignalingService::onBinary(const std::shared_ptr<Connection>& connection) {
    if (withinRate(connection, nullptr))
        sendError(connection, invalidMessage);
}

void SignalingService::onOversized(const std::shared_ptr<Connection>& connection) {
    if (withinRate(connection, nullptr)) {
        logLine("connection " + std::to_string(connection->serial()) + " sent an oversized frame");
        sendError(connection, tooLarge);
    }
}

void SignalingService::onHello(const std::shared_ptr<Connection>& connection, const json& message) {
    ConnectionState& state = connection->state();
    if (state.phase != ConnectionState::Phase::fresh)
        return; // one hello per connection
    const auto keyIt = message.find("deviceKey");
    std::string name;
    std::string platform;
    std::string token;
    if (keyIt == message.end() || !keyIt->is_string() || keyIt->get<std::string>().empty() ||
        keyIt->get<std::string>().size() > maxKeyBytes ||
        !optionalText(message, "name", maxDeviceName, name) ||
        !optionalText(message, "platform", maxPlatform, platform) ||
        !optionalText(message, "token", maxTokenBytes, token)) {
        logLine("connection " + std::to_string(connection->serial()) + " sent an invalid hello");
        sendError(connection, badHello);
        return;
    }
    state.phase = ConnectionState::Phase::registering;
    state.deviceName = name;
    state.platform = platform;
    if (!token.empty())
        state.tokenHash = sha256(token);
    const Bytes keyHash = sha256(keyIt->get<std::string>());
    const auto tokenHash = state.tokenHash;

    m_context.onStorage([this, connection, keyHash, tokenHash, name, platform] {
        std::string deviceId;
        std::optional<Account> account;
        try {
            Storage& storage = *m_context.storage;
            const std::int64_t now = nowMs();
            if (const auto known = storage.deviceIdForKey(keyHash)) {
                deviceId = *known;
                storage.updateDevice(deviceId, name, platform, now);
            } else {
                // Random, never sequential: an ID tells nothing about others.
                do {
                    deviceId = std::to_string(randomBetween(100000000, 999999999));
                } while (!storage.insertDevice(deviceId, keyHash, name, platform, now));
            }
            if (tokenHash)
                account = storage.accountForToken(*tokenHash);
        } catch (const std::exception& e) {
            logLine(std::string("registration failed: ") + e.what());
            connection->close(1011, "server error");
            return;
        }
        connection->dispatch([this, connection, deviceId, account] {
            ConnectionState& state = connection->state();
            if (account) {
                state.accountId = account->id;
                state.email = account->email;
            } else {
                state.tokenHash.reset();
            }
            completeHello(connection, deviceId);
        });
    });
}

void SignalingService::completeHello(const std::shared_ptr<Connection>& connection,
                                     const std::string& deviceId) {
    if (!connection->isOpen())
        return;
    ConnectionState& state = connection->state();
    state.deviceId = deviceId;
    Hub::Presence presence{connection,     connection->serial(), state.deviceName,
                           state.platform, state.accountId,      state.email};
    auto claim = m_context.hub.claim(deviceId, std::move(presence));
    switch (claim.result) {
    case Hub::ClaimResult::claimed:
        apply(std::move(claim.effects));
        sendRegistered(connection);
        break;
    case Hub::ClaimResult::held:
        if (auto holder = claim.holder.lock()) {
            const std::uint64_t holderSerial = holder->serial();
            logLine("device " + deviceId + " connects again on connection " +
                    std::to_string(connection->serial()) + "; checking that connection " +
                    std::to_string(holderSerial) + " is alive");
            holder->probe(
                m_context.config.limits.livenessTimeout,
                [this, deviceId, holderSerial](bool alive) { onProbeDone(deviceId, holderSerial, alive); });
        } else {
            onProbeDone(deviceId, 0, false);
        }
        break;
    case Hub::ClaimResult::alreadyProbing:
        break;
    }
}

void SignalingService::onProbeDone(const std::string& deviceId, std::uint64_t holderSerial, bool alive) {
    auto outcome = m_context.hub.finishProbe(deviceId, holderSerial, alive);
    if (outcome.deadHolder) {
        logLine("connection " + std::to_string(holderSerial) + " of device " + deviceId +
                " did not answer and is replaced");
        outcome.deadHolder->close(1001, "replaced");
    }
    apply(std::move(outcome.effects));
    for (const auto& refused : outcome.refused) {
        refused->dispatch([refused] {
            refused->state().phase = ConnectionState::Phase::refused;
            logLine("connection " + std::to_string(refused->serial()) + " refused: device " +
                    refused->state().deviceId + " is connected elsewhere");
            refused->close(4001, openElsewhere);
        });
    }
    if (outcome.winner) {
        auto winner = outcome.winner;
        winner->dispatch([this, winner] { sendRegistered(winner); });
    }
}

void SignalingService::sendRegistered(const std::shared_ptr<Connection>& connection) {
    ConnectionState& state = connection->state();
    if (!connection->isOpen()) {
        // Gone meanwhile: give the registration back at once.
        apply(m_context.hub.release(state.deviceId, connection->serial()));
        return;
    }
    state.phase = ConnectionState::Phase::registered;
    json registered{{"type", "registered"}, {"id", state.deviceId}};
    if (auto ice = iceServersFor(m_context.config, state.deviceId, nowMs() / 1000))
        registered["iceServers"] = std::move(*ice);
    if (state.accountId)
        registered["account"] = json{{"email", state.email}};
    connection->send(registered);
    logLine("connection " + std::to_string(connection->serial()) + " registered as device " + state.deviceId +
            (state.accountId ? " (logged in)" : ""));
}

void SignalingService::onConnect(const std::shared_ptr<Connection>& connection, const json& message) {
    ConnectionState& state = connection->state();
    if (state.phase != ConnectionState::Phase::registered) {
        sendError(connection, notRegistered);
        return;
    }
    const auto toIt = message.find("to");
    if (toIt == message.end() || !toIt->is_string()) {
        sendError(connection, invalidMessage);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!state.connects.take(now) || !m_context.connectLimiter.take(connection->address(), now)) {
        logLine("connect attempts limited for device " + state.deviceId);
        sendError(connection, tooManyConnects);
        return;
    }
    const std::string target = toIt->get<std::string>();
    if (!isDeviceId(target)) {
        sendError(connection, unreachable);
        return;
    }
    HubEffects effects;
    switch (m_context.hub.connect(state.deviceId, target, effects)) {
    case Hub::ConnectResult::self:
        sendError(connection, selfConnect);
        return;
    case Hub::ConnectResult::unknownTarget:
        sendError(connection, unreachable);
        return;
    case Hub::ConnectResult::requested:
        apply(std::move(effects));
        return;
    }
}

void SignalingService::onPeerMessage(const std::shared_ptr<Connection>& connection, json message) {
    ConnectionState& state = connection->state();
    if (state.phase != ConnectionState::Phase::registered)
        return;
    const auto toIt = message.find("to");
    if (toIt == message.end() || !toIt->is_string()) {
        sendError(connection, invalidMessage);
        return;
    }
    const std::string to = toIt->get<std::string>();
    // Between devices that no "connect" joined, nothing is relayed and nothing is answered: late
    // messages of a session that just ended are normal, and an "error" would close the viewer.
    apply(m_context.hub.relay(state.deviceId, to, std::move(message)));
}

void SignalingService::onClosed(const std::shared_ptr<Connection>& connection, std::string_view reason) {
    ConnectionState& state = connection->state();
    logLine("connection " + std::to_string(connection->serial()) + " closed" +
            (state.deviceId.empty() ? std::string() : " (device " + state.deviceId + ")") + ": " +
            std::string(reason));
    if (state.deviceId.empty() || state.phase != ConnectionState::Phase::registered)
        return;
    apply(m_context.hub.release(state.deviceId, connection->serial()));
    const std::string deviceId = state.deviceId;
    const std::int64_t now = nowMs();
    m_context.onStorage([this, deviceId, now] {
        try {
            m_context.storage->setLastSeen(deviceId, now);
        } catch (const std::exception& e) {
            logLine(std::string("last seen not stored: ") + e.what());
        }
    });
}

void SignalingService::apply(HubEffects effects) {
    for (auto& delivery : effects.deliveries)
        if (auto target = delivery.to.lock())
            target->send(delivery.message);
    const std::int64_t now = nowMs();
    if (effects.sessionStart) {
        m_context.onStorage([this, start = std::move(*effects.sessionStart), now] {
            try {
                m_context.storage->touchBookEntry(start.accountId, start.deviceId, now);
                start.record->rowId = m_context.storage->startSession(start.accountId, start.deviceId,
                                                                      start.deviceName, start.access, now);
            } catch (const std::exception& e) {
                logLine(std::string("session not recorded: ") + e.what());
            }
        });
    }
    for (auto& record : effects.sessionsEnded) {
        m_context.onStorage([this, record, now] {
            try {
                if (record->rowId)
                    m_context.storage->endSession(record->rowId, now);
            } catch (const std::exception& e) {
                logLine(std::string("session end not recorded: ") + e.what());
            }
        });
    }
}

} // namespace corvane::server
