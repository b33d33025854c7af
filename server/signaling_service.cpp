/*
 * Handles what a device's connection receives: registers it by its key, joins it to other devices,
 * and relays the messages between them. Each text frame first gets a chance at relaying without a
 * JSON parse; the others are parsed and go to the request handler or to one of the one-way
 * handlers. A connection moves from fresh through registering to registered or refused, and
 * connecting, relaying and resuming need the registered phase. Database work runs on the storage
 * workers and returns through the connection's dispatch before it touches the connection's state.
 * The hub decides who holds a device ID and who is in session, and hands back effects that are
 * carried out in one place.
 */
#include "signaling_service.h"

#include "frame_scan.h"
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
// Travels as the reason of a close, not in an error message; a WebSocket close reason holds at
// most 123 bytes.
const char* const openElsewhere = "Dispositivo già collegato";
const char* const inSession = "Sessione già in corso con questo dispositivo";
const char* const tooManyDevices = "Troppe registrazioni da questo indirizzo, riprova più tardi";

constexpr std::size_t maxKeyBytes = 256;
constexpr std::size_t maxTokenBytes = 512;
constexpr std::size_t maxDeviceName = 100;
constexpr std::size_t maxPlatform = 32;
// Checked on the raw text before json::parse builds anything, so a deeply nested frame costs no
// tree.
constexpr int maxJsonDepth = 16;

// A text member: absent or null gives empty, a wrong type fails. With `clean`, control characters
// are removed and the text is cut to `maxLength` (names are shown, not trusted); without, an overlong
// text fails.
bool optionalText(const json& message, const char* name, std::size_t maxLength, bool clean,
                  std::string& out) {
    const auto it = message.find(name);
    // Returns without writing `out`, so the empty result relies on the caller passing in an empty
    // string, as onHello does.
    if (it == message.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    const std::string& text = it->get_ref<const std::string&>();
    if (clean) {
        // Far beyond any name: refused rather than scanned (the frame limit bounds it anyway).
        if (text.size() > 64 * 1024)
            return false;
        out = cleanDisplayText(text, maxLength);
        return true;
    }
    if (utf8Length(text) > maxLength)
        return false;
    out = text;
    return true;
}

// Attempts at a free random ID, and at a key that another hello registers at the same moment.
constexpr int maxRegistrationAttempts = 32;

// Names the connection by its serial, because a connection has no device ID until its hello has
// been through storage.
std::string connectionName(const std::shared_ptr<Connection>& connection) {
    return "connection " + std::to_string(connection->serial());
}

} // namespace

// Finds the device ID of a key or creates one, in at most maxRegistrationAttempts turns, each
// starting again from the lookup. New IDs are drawn from 100000000 to 999999999, so they have nine
// digits and no leading zero. The caller must tell three results apart: an ID, `refused` when
// mayAdd said no, and an empty ID when the turns ran out.
Registration registerKey(Storage& storage, const Bytes& keyHash, const std::string& name,
                         const std::string& platform, std::int64_t now, const std::function<bool()>& mayAdd) {
    // Keeps mayAdd's yes across turns. The one onHello passes takes from a limiter, so without
    // this a drawn ID that is already taken would cost the address a second new device.
    bool allowed = false;
    for (int attempt = 0; attempt < maxRegistrationAttempts; ++attempt) {
        // The lookup comes before mayAdd, so a device that is already known comes back without
        // using up its address's allowance.
        if (const auto known = storage.deviceIdForKey(keyHash)) {
            // False when the device expired in between: then it is registered anew.
            if (storage.updateDevice(*known, name, platform, now))
                return Registration{*known, false};
            continue;
        }
        if (!allowed && !(allowed = mayAdd()))
            return Registration{{}, true};
        // Random, never sequential: an ID tells nothing about others.
        const std::string id = std::to_string(randomBetween(100000000, 999999999));
        if (storage.insertDevice(id, keyHash, name, platform, now) == DeviceInsert::inserted)
            return Registration{id, false};
        // ID taken: draw again. Key taken: another hello registered it; the next turn reads its ID.
    }
    return Registration{};
}

SignalingService::SignalingService(ServerContext& context) : m_context(context), m_requests(context) {}

// Only logs: the hub hears of a connection once its hello is completed.
void SignalingService::onOpen(const std::shared_ptr<Connection>& connection) {
    logLimited("opened:" + connection->address(),
               connectionName(connection) + " opened from " + connection->address());
}

// The one-way form of an error, without a rid. Frames that carry a rid are answered through a
// Replier instead.
void SignalingService::sendError(const std::shared_ptr<Connection>& connection, const char* text) {
    connection->send(json{{"type", "error"}, {"message", text}});
}

// Charges one frame to the connection's budget. When the budget is spent it has already answered
// or dropped the frame, so the caller just stops. Call it once per frame: a second call would
// charge the same frame twice.
bool SignalingService::withinRate(const std::shared_ptr<Connection>& connection, const Replier* replier) {
    ConnectionState& state = connection->state();
    const auto now = std::chrono::steady_clock::now();
    if (state.messages.take(now))
        return true;
    // A request still gets its one reply; other messages are dropped with at most one warning a
    // second, so that a flood is not answered by a flood.
    if (replier) {
        replier->fail(tooManyRequests);
    } else if (now - state.lastFloodWarning >= std::chrono::seconds(1)) {
        // After a warning at 0 s, an excess frame at 0.4 s is dropped in silence and one at 1.1 s
        // is warned about again.
        state.lastFloodWarning = now;
        logLimited("flood:" + connection->address(), connectionName(connection) + " is sending too fast");
        sendError(connection, tooManyMessages);
    }
    return false;
}

// Turns down a frame that has no usable JSON object. The rid is therefore looked for in the raw
// text: if one is found, the error goes out as the reply to that request, so the client is not
// left waiting for it. The refused frame counts against the rate like any other.
void SignalingService::refuseFrame(const std::shared_ptr<Connection>& connection, std::string_view text,
                                   const char* error) {
    if (const auto rid = ridLiteral(text)) {
        const Replier replier(connection, *rid);
        if (withinRate(connection, &replier))
            replier.fail(error);
        return;
    }
    if (withinRate(connection, nullptr))
        sendError(connection, error);
}

// Sorts a frame by cost and kind: relay as written, then requests with a rid, then one-way
// messages by type. A refused connection is ignored at once, since frames can still arrive before
// its close takes effect.
void SignalingService::onText(const std::shared_ptr<Connection>& connection, std::string_view text) {
    if (connection->state().phase == ConnectionState::Phase::refused)
        return;
    // False means that nothing was charged or sent yet, so the frame can start over below and is
    // still charged only once.
    if (relayAsWritten(connection, text))
        return;
    // Stays null when the nesting is too deep, and becomes a discarded value when parsing fails,
    // as exceptions are turned off. Neither is an object, so one check below covers both, along
    // with valid JSON such as an array or a bare number.
    json message;
    if (nestingWithin(text, maxJsonDepth))
        message = json::parse(text.begin(), text.end(), nullptr, false);
    if (!message.is_object()) {
        refuseFrame(connection, text, invalidMessage);
        return;
    }
    // A "rid" makes the frame a request whatever its type, so even a "hello" or "connect" with one
    // does not reach the one-way handlers.
    if (const auto rid = message.find("rid"); rid != message.end()) {
        const Replier replier(connection, Replier::ridText(*rid, text));
        if (withinRate(connection, &replier))
            m_requests.handle(connection, message, replier);
        return;
    }
    if (!withinRate(connection, nullptr))
        return;
    const auto typeIt = message.find("type");
    if (typeIt == message.end() || !typeIt->is_string()) {
        sendError(connection, invalidMessage);
        return;
    }
    const std::string type = typeIt->get<std::string>();
    if (type == "hello") {
        onHello(connection, message);
    } else if (type == "connect") {
        onConnect(connection, message);
    } else if (const auto peerType = peerTypeOf(type)) {
        // Moved, because onPeerMessage rewrites the message before it is relayed.
        onPeerMessage(connection, *peerType, std::move(message));
    } else if (type == "resume") {
        onResume(connection, message);
    }
    // Other one-way types are ignored, so that a newer client does not trip an older server.
}

// No message type travels in binary frames, so the content is not looked at; the frame still
// counts against the rate.
void SignalingService::onBinary(const std::shared_ptr<Connection>& connection) {
    if (withinRate(connection, nullptr))
        sendError(connection, invalidMessage);
}

// The frame is not parsed; it is only searched for a rid, so that an oversized request still gets
// its reply.
void SignalingService::onOversized(const std::shared_ptr<Connection>& connection, std::string_view text) {
    logLimited("oversized:" + connection->address(), connectionName(connection) + " sent an oversized frame");
    refuseFrame(connection, text, tooLarge);
}

// Checks the hello and fills the state here, then looks up key and token on a storage worker, and
// returns through dispatch to completeHello. The worker gets copies and does not read the
// connection's state. The queued work holds the connection alive but keeps only a plain pointer to
// this service, which must outlive it.
void SignalingService::onHello(const std::shared_ptr<Connection>& connection, const json& message) {
    ConnectionState& state = connection->state();
    if (state.phase != ConnectionState::Phase::fresh)
        return; // one hello per connection
    const auto keyIt = message.find("deviceKey");
    std::string name;
    std::string platform;
    std::string token;
    // The key must be a non-empty string of at most maxKeyBytes bytes. Name and platform are
    // cleaned and cut, but the token is taken unchanged or refused: a shortened token would hash
    // to something else and match no login.
    if (keyIt == message.end() || !keyIt->is_string() || keyIt->get<std::string>().empty() ||
        keyIt->get<std::string>().size() > maxKeyBytes ||
        !optionalText(message, "name", maxDeviceName, true, name) ||
        !optionalText(message, "platform", maxPlatform, true, platform) ||
        !optionalText(message, "token", maxTokenBytes, false, token)) {
        logLimited("hello:" + connection->address(),
                   connectionName(connection) + " from " + connection->address() + " sent an invalid hello");
        sendError(connection, badHello);
        return;
    }
    // An invalid hello returned above with the phase still fresh, so the client may send another.
    // From here on the phase makes onHello ignore a second one while storage is still working.
    connection->helloReceived();
    state.phase = ConnectionState::Phase::registering;
    state.deviceName = name;
    state.platform = platform;
    // An empty token counts as none. Only the hash is kept in the state and handed to storage.
    if (!token.empty())
        state.tokenHash = sha256(token);
    const Bytes keyHash = sha256(keyIt->get<std::string>());
    const auto tokenHash = state.tokenHash;

    // The product is taken in floating point and then cast to 64 bits: 30 days give 2592000000 ms,
    // more than a 32-bit int can hold.
    const std::int64_t lifetimeMs =
        static_cast<std::int64_t>(m_context.config.limits.tokenLifetimeDays * 86400000.0);
    const std::string address = connection->address();
    // tryPost can turn the work down when the queue is full, unlike onStorage; the result is
    // handled below by closing the connection.
    const bool queued = m_context.storageQueue.tryPost(
        [this, connection, keyHash, tokenHash, name, platform, lifetimeMs, address] {
            std::optional<Account> account;
            Registration registration;
            try {
                Storage& storage = *m_context.storage;
                const std::int64_t now = nowMs();
                // The check runs on the worker, and only when registerKey finds the key unknown.
                registration = registerKey(storage, keyHash, name, platform, now, [&] {
                    return m_context.newDeviceLimiter.take(address, std::chrono::steady_clock::now());
                });
                // A token that yields no account does not fail the hello: the device registers
                // without a login.
                if (!registration.deviceId.empty() && tokenHash)
                    account = storage.accountForToken(*tokenHash, now, lifetimeMs);
            } catch (const std::exception& e) {
                logLine(std::string("registration failed: ") + e.what());
                connection->close(1011, "server error");
                return;
            }
            // Tested before the empty ID, because a refused registration has an empty ID too and
            // would otherwise be reported as a server error.
            if (registration.refused) {
                logLimited("newdevices:" + address, "new devices from " + address + " are limited; " +
                                                        connectionName(connection) + " refused");
                connection->dispatch([this, connection] {
                    sendError(connection, tooManyDevices);
                    connection->close(1008, "too many new devices");
                });
                return;
            }
            if (registration.deviceId.empty()) {
                logLine("registration failed: no free device ID found");
                connection->close(1011, "server error");
                return;
            }
            // Back on the connection's side, where its state may be written.
            connection->dispatch([this, connection, deviceId = registration.deviceId, account] {
                ConnectionState& state = connection->state();
                if (account) {
                    state.accountId = account->id;
                    state.email = account->email;
                } else {
                    // The hub's presence is built from this state, so a token hash that led to no
                    // account must not stay in it.
                    state.tokenHash.reset();
                }
                completeHello(connection, deviceId);
            });
        });
    if (!queued) {
        // The client reconnects after a moment, which is what it would do for a busy server anyway.
        logLimited("busy:" + connection->address(),
                   "storage queue full; " + connectionName(connection) + " asked to come back later");
        connection->close(1013, "try again later");
    }
}

// Claims the device ID in the hub. A free ID is registered at once. If another connection holds
// it, that one is probed, and onProbeDone later decides between the two; the phase stays
// registering until then.
void SignalingService::completeHello(const std::shared_ptr<Connection>& connection,
                                     const std::string& deviceId) {
    // Closed while storage was working: nothing is claimed yet, so there is nothing to give back.
    if (!connection->isOpen())
        return;
    ConnectionState& state = connection->state();
    state.deviceId = deviceId;
    Hub::Presence presence{connection,      connection->serial(), state.deviceName, state.platform,
                           state.accountId, state.email,          state.tokenHash};
    auto claim = m_context.hub.claim(deviceId, std::move(presence));
    switch (claim.result) {
    case Hub::ClaimResult::claimed:
        apply(std::move(claim.effects));
        sendRegistered(connection);
        break;
    case Hub::ClaimResult::held:
        // An optional hook between the claim and the probe, a moment at which the holder can still
        // go away.
        if (m_beforeProbe)
            m_beforeProbe(deviceId);
        if (auto holder = claim.holder.lock()) {
            const std::uint64_t holderSerial = holder->serial();
            logLine("device " + deviceId + " connects again on connection " +
                    std::to_string(connection->serial()) + "; checking that connection " +
                    std::to_string(holderSerial) + " is alive");
            holder->probe(
                m_context.config.limits.livenessTimeout,
                [this, deviceId, holderSerial](bool alive) { onProbeDone(deviceId, holderSerial, alive); });
        } else {
            // The holder went away in between: its probe is settled as failed under its own serial
            // (its release may have settled it already, which makes this a no-op).
            onProbeDone(deviceId, claim.holderSerial, false);
        }
        break;
    // The probe already under way settles this connection as well, so no second one is started.
    case Hub::ClaimResult::alreadyProbing:
        break;
    }
}

// Settles who keeps a device ID. Say connection 5 holds it and connection 9 sends a hello: if 5
// answers the probe, 9 is closed with 4001; if not, 5 is closed with 1001 and 9 is registered. It
// is reached from the probe, from a holder found gone and from onClosed, so the same holder can be
// settled more than once. The serial says which holder is meant.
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
            // Set before the close, so that onText drops frames that still arrive and onClosed
            // does not release an ID this connection never held.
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

// Completes a registration that the hub has already granted; call it only for the connection that
// won the claim.
void SignalingService::sendRegistered(const std::shared_ptr<Connection>& connection) {
    ConnectionState& state = connection->state();
    // onClosed releases only connections in the registered phase. One that closed before reaching
    // it still has its claim in the hub, and nobody else would give that up.
    if (!connection->isOpen()) {
        // Gone meanwhile: give the registration back at once.
        apply(m_context.hub.release(state.deviceId, connection->serial()));
        return;
    }
    state.phase = ConnectionState::Phase::registered;
    connection->registered();
    json registered{{"type", "registered"}, {"id", state.deviceId}};
    // The time is passed in whole seconds, not milliseconds. Without servers to offer, the member
    // is left out.
    if (auto ice = iceServersFor(m_context.config, state.deviceId, nowMs() / 1000))
        registered["iceServers"] = std::move(*ice);
    if (state.accountId)
        registered["account"] = json{{"email", state.email}};
    connection->send(registered);
    logLimited("registered:" + connection->address(), connectionName(connection) + " registered as device " +
                                                          state.deviceId +
                                                          (state.accountId ? " (logged in)" : ""));
}

// Checks phase, shape, limits and ID in that order before asking the hub. The limits come before
// the ID check, so attempts with a malformed ID are charged too.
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
    // The connection's own budget is asked first; once that is spent, the attempt takes nothing
    // from the budget shared by its whole address.
    if (!state.connects.take(now) || !m_context.connectLimiter.take(connection->address(), now)) {
        logLimited("connects:" + connection->address(),
                   "connect attempts limited for device " + state.deviceId);
        sendError(connection, tooManyConnects);
        return;
    }
    const std::string target = toIt->get<std::string>();
    // Gets the same answer as a well-formed ID that the hub does not know.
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
    case Hub::ConnectResult::inSession:
        sendError(connection, inSession);
        return;
    case Hub::ConnectResult::requested:
        apply(std::move(effects));
        return;
    }
}

// Relays a peer message from the scanned text without building a JSON tree. True means the frame
// is dealt with, even if it was dropped for its rate; false means it is untouched and belongs to
// the general path. All checks that can return false must therefore stay ahead of withinRate.
bool SignalingService::relayAsWritten(const std::shared_ptr<Connection>& connection, std::string_view text) {
    ConnectionState& state = connection->state();
    if (state.phase != ConnectionState::Phase::registered)
        return false;
    // One scanner per network thread: its members point into the frame being handled.
    thread_local FrameScan scan;
    if (!scan.scan(text, maxJsonDepth) || scan.find("rid"))
        return false;
    const auto type = peerTypeOf(scan.plainString("type"));
    const FrameScan::Member* to = scan.find("to");
    // What the general path would refuse, or read differently, stays with it.
    if (!type || !to || to->kind != FrameScan::Kind::string || to->escaped)
        return false;
    if (*type == PeerType::signal) {
        const FrameScan::Member* data = scan.find("data");
        if (!data || data->kind != FrameScan::Kind::object)
            return false;
    }
    const FrameScan::Member* via = scan.find("via");
    if (via && via->escaped)
        return false;
    // Still true: withinRate has dealt with the frame, and false would have onText charge it
    // again.
    if (!withinRate(connection, nullptr))
        return true;
    PeerMessage message{*type, scan.plainString("via") == "password", {}};
    scan.rewrite(state.deviceId, message.text);
    // The scanned value includes its quotes: for "123456789" it is 11 characters long, and
    // substr(1, 9) leaves the ID. Nothing needs decoding, as escaped values were turned away
    // above.
    const std::string target(to->value.substr(1, to->value.size() - 2));
    apply(m_context.hub.relay(state.deviceId, target, std::move(message)));
    return true;
}

// The general path for peer messages, for those relayAsWritten left alone, such as one with an
// escaped "to". Before registration they are dropped without an answer, unlike a "connect".
void SignalingService::onPeerMessage(const std::shared_ptr<Connection>& connection, PeerType type,
                                     json message) {
    ConnectionState& state = connection->state();
    if (state.phase != ConnectionState::Phase::registered)
        return;
    const auto toIt = message.find("to");
    if (toIt == message.end() || !toIt->is_string()) {
        sendError(connection, invalidMessage);
        return;
    }
    // A "signal" carries its description or candidate in an object; anything else is not relayed.
    if (type == PeerType::signal) {
        const auto data = message.find("data");
        if (data == message.end() || !data->is_object()) {
            sendError(connection, invalidMessage);
            return;
        }
    }
    // Copied now, because erasing "to" below invalidates toIt.
    const std::string to = toIt->get<std::string>();
    const auto via = message.find("via");
    const bool viaPassword =
        via != message.end() && via->is_string() && via->get<std::string>() == "password";
    // Overwrites any "from" the client wrote, so the receiver sees the ID this connection
    // registered with.
    message["from"] = state.deviceId;
    message.erase("to");
    // Between devices that no "connect" joined, nothing is relayed and nothing is answered: late
    // messages of a session that just ended are normal, and an "error" would close the viewer.
    apply(m_context.hub.relay(state.deviceId, to, PeerMessage{type, viaPassword, serialize(message)}));
}

// Lets a device claim back a session after its connection was lost, naming the other device and
// its own role in it.
void SignalingService::onResume(const std::shared_ptr<Connection>& connection, const json& message) {
    ConnectionState& state = connection->state();
    if (state.phase != ConnectionState::Phase::registered)
        return;
    const auto toIt = message.find("to");
    const auto roleIt = message.find("role");
    // The role is compared as JSON, so a number or null equals neither word and is refused without
    // a separate type check.
    if (toIt == message.end() || !toIt->is_string() || !isDeviceId(toIt->get<std::string>()) ||
        roleIt == message.end() || (*roleIt != "host" && *roleIt != "viewer")) {
        sendError(connection, invalidMessage);
        return;
    }
    const std::string to = toIt->get<std::string>();
    HubEffects effects;
    // Nothing is answered either way: a refused or unmatched claim is the same as a session the
    // server never knew, and it ends when the grace runs out or the peers hang up.
    if (m_context.hub.resume(state.deviceId, to, *roleIt == "host", effects) == Hub::ResumeResult::joined)
        logLine("devices " + state.deviceId + " and " + to + " resumed their session");
    // Applied whatever the result, unlike in onConnect: a claim that has not joined yet can ask
    // for a waiting period, which apply starts.
    apply(std::move(effects));
}

// Undoes a registration: frees the ID in the hub, settles a waiting newcomer, then stores when the
// device was last seen.
void SignalingService::onClosed(const std::shared_ptr<Connection>& connection, std::string_view reason) {
    ConnectionState& state = connection->state();
    logLimited("closed:" + connection->address(),
               connectionName(connection) + " closed" +
                   (state.deviceId.empty() ? std::string() : " (device " + state.deviceId + ")") + ": " +
                   std::string(reason));
    // A device ID alone proves nothing, since completeHello sets it before the claim is decided. A
    // connection that closes while still registering is released by sendRegistered if it wins.
    if (state.deviceId.empty() || state.phase != ConnectionState::Phase::registered)
        return;
    apply(m_context.hub.release(state.deviceId, connection->serial()));
    const std::string deviceId = state.deviceId;
    // A newcomer may be waiting on a liveness probe of this connection: it is settled now, whether
    // or not the probe ever started.
    onProbeDone(deviceId, connection->serial(), false);
    // Taken here rather than on the worker, so that time spent in the queue does not shift it.
    const std::int64_t now = nowMs();
    m_context.onStorage([this, deviceId, now] {
        try {
            m_context.storage->setLastSeen(deviceId, now);
        } catch (const std::exception& e) {
            logLine(std::string("last seen not stored: ") + e.what());
        }
    });
}

// Carries out what a hub call decided: sends messages, starts grace periods and queues storage
// work. The end of a grace period calls the hub again and comes back here with the new effects.
// Storage failures are only logged, so they do not disturb a running session.
void SignalingService::apply(HubEffects effects) {
    for (auto& delivery : effects.deliveries)
        if (auto target = delivery.to.lock()) {
            // A delivery carries either ready text, as relayed messages do, or a JSON message
            // still to be written out; empty text means the latter.
            if (delivery.text.empty())
                target->send(delivery.message);
            else
                target->send(std::move(delivery.text));
        }
    if (effects.away) {
        AwayDevice away = std::move(*effects.away);
        // Nothing here cancels the timer when the device returns. endAway is called all the same,
        // with the generation to identify this absence, and a result without deliveries or ended
        // sessions logs nothing.
        auto end = [this, away] {
            HubEffects ended = m_context.hub.endAway(away.deviceId, away.generation);
            if (!ended.deliveries.empty() || !ended.sessionsEnded.empty())
                logLine("device " + away.deviceId + " did not come back; its sessions end");
            apply(std::move(ended));
        };
        // Without a scheduler there is no grace, and the sessions end at once.
        if (m_schedule) {
            logLine("device " + away.deviceId + " went away during a session; it has " +
                    std::to_string(m_context.config.limits.sessionGrace.count()) + " ms to come back");
            m_schedule(m_context.config.limits.sessionGrace, std::move(end));
        } else {
            end();
        }
    }
    // A resume claim waits for the same grace as an absent device and is then ended through the
    // hub.
    if (effects.resumeWaiting) {
        ResumeClaim claim = std::move(*effects.resumeWaiting);
        auto end = [this, claim] { apply(m_context.hub.endResume(claim)); };
        if (m_schedule)
            m_schedule(m_context.config.limits.sessionGrace, std::move(end));
        else
            end();
    }
    if (!effects.devicesUsed.empty()) {
        m_context.onStorage([this, devices = std::move(effects.devicesUsed)] {
            try {
                for (const auto& id : devices)
                    m_context.storage->keepDevice(id);
            } catch (const std::exception& e) {
                logLine(std::string("device use not stored: ") + e.what());
            }
        });
    }
    // One time for starts and ends alike, taken before the work is queued.
    const std::int64_t now = nowMs();
    if (effects.sessionStart) {
        m_context.onStorage([this, start = std::move(*effects.sessionStart), now] {
            try {
                Storage& storage = *m_context.storage;
                // A full book still gets the session, but no new entry.
                if (storage.bookEntryExists(start.accountId, start.deviceId) ||
                    storage.bookSize(start.accountId) < m_context.config.limits.maxBookEntries)
                    storage.touchBookEntry(start.accountId, start.deviceId, now);
                const std::int64_t row = storage.startSession(start.accountId, start.deviceId,
                                                              start.deviceName, start.access, now);
                // The end of a session can be handled before its row exists. If it ended at 5000
                // and the row turns out to be 7, started(7) returns 5000 and the row is closed
                // here.
                if (const auto endedAt = start.record->started(row))
                    storage.endSession(row, *endedAt);
            } catch (const std::exception& e) {
                logLine(std::string("session not recorded: ") + e.what());
            }
        });
    }
    for (auto& record : effects.sessionsEnded) {
        m_context.onStorage([this, record, now] {
            try {
                // Gives a row only if the start has already been stored. Otherwise the record
                // keeps the end time, and the work that stores the start closes the row.
                if (const auto row = record->ended(now))
                    m_context.storage->endSession(*row, now);
            } catch (const std::exception& e) {
                logLine(std::string("session end not recorded: ") + e.what());
            }
        });
    }
}

} // namespace corvane::server
