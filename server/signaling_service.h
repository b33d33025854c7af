#pragma once

#include "connection.h"
#include "request_service.h"
#include "server_context.h"

#include <memory>
#include <string_view>

namespace corvane::server {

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
    // A frame over the size limit but under the hard one: refused without reading it.
    void onOversized(const std::shared_ptr<Connection>& connection);
    void onClosed(const std::shared_ptr<Connection>& connection, std::string_view reason);

    // Hands over the effects of a hub step, outside the hub's lock.
    void apply(HubEffects effects);

private:
    void onHello(const std::shared_ptr<Connection>& connection, const nlohmann::json& message);
    void completeHello(const std::shared_ptr<Connection>& connection, const std::string& deviceId);
    void onProbeDone(const std::string& deviceId, std::uint64_t holderSerial, bool alive);
    void sendRegistered(const std::shared_ptr<Connection>& connection);
    void onConnect(const std::shared_ptr<Connection>& connection, const nlohmann::json& message);
    void onPeerMessage(const std::shared_ptr<Connection>& connection, nlohmann::json message);
    void sendError(const std::shared_ptr<Connection>& connection, const char* text);
    bool withinRate(const std::shared_ptr<Connection>& connection, const nlohmann::json* message);

    ServerContext& m_context;
    RequestService m_requests;
};

} // namespace corvane::server
