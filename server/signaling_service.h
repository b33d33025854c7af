#pragma once

#include "connection.h"
#include "request_service.h"
#include "server_context.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace corvane::server {

struct Registration {
    std::string deviceId; // empty when refused or when no free ID was found
    bool refused = false; // a new key, and `mayAdd` said no
};

// The device ID of a key: the stored one, or a new random one. `mayAdd` is asked once before a new
// key is stored. The attempts are bounded, also against a key that another storage thread stores at
// the same moment.
Registration registerKey(Storage& storage, const Bytes& keyHash, const std::string& name,
                         const std::string& platform, std::int64_t now, const std::function<bool()>& mayAdd);

// The signaling logic of one server: registration ("hello"), "connect", the relay of peer
// messages and the end of a connection. The WebSocket sessions call it on their strands.
class SignalingService {
public:
    explicit SignalingService(ServerContext& context);

    void onOpen(const std::shared_ptr<Connection>& connection);
    // One text frame.
    void onText(const std::shared_ptr<Connection>& connection, std::string_view text);
    // A binary frame, which the protocol has no use for.
    void onBinary(const std::shared_ptr<Connection>& connection);
    // A frame over the size limit but under the hard one: refused without parsing it (a request still
    // gets its reply when its "rid" can be read).
    void onOversized(const std::shared_ptr<Connection>& connection, std::string_view text);
    void onClosed(const std::shared_ptr<Connection>& connection, std::string_view reason);

    // Hands over the effects of a hub step, outside the hub's lock.
    void apply(HubEffects effects);

    // Runs `work` after `delay`, on any thread; set by the server. Without one, nothing waits: the
    // sessions of a device that went away end at once.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
    void setScheduler(Scheduler scheduler) { m_schedule = std::move(scheduler); }

    // For tests: runs between the hub's answer that another connection holds the device and the
    // liveness probe of that holder, the moment at which the holder may go away.
    void setBeforeProbeHook(std::function<void(const std::string& deviceId)> hook) {
        m_beforeProbe = std::move(hook);
    }

private:
    void onHello(const std::shared_ptr<Connection>& connection, const nlohmann::json& message);
    void completeHello(const std::shared_ptr<Connection>& connection, const std::string& deviceId);
    void onProbeDone(const std::string& deviceId, std::uint64_t holderSerial, bool alive);
    void sendRegistered(const std::shared_ptr<Connection>& connection);
    void onConnect(const std::shared_ptr<Connection>& connection, const nlohmann::json& message);
    // A peer message that can be relayed as it was written (see FrameScan): true when handled.
    bool relayAsWritten(const std::shared_ptr<Connection>& connection, std::string_view text);
    void onPeerMessage(const std::shared_ptr<Connection>& connection, PeerType type, nlohmann::json message);
    void onResume(const std::shared_ptr<Connection>& connection, const nlohmann::json& message);
    void sendError(const std::shared_ptr<Connection>& connection, const char* text);
    // Refuses a frame that could not be parsed: with a "reply" when it carries a readable "rid".
    void refuseFrame(const std::shared_ptr<Connection>& connection, std::string_view text, const char* error);
    bool withinRate(const std::shared_ptr<Connection>& connection, const Replier* replier);

    ServerContext& m_context;
    RequestService m_requests;
    std::function<void(const std::string& deviceId)> m_beforeProbe;
    Scheduler m_schedule;
};

} // namespace corvane::server
