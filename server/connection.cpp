#include "connection.h"

namespace corvane::server {

ConnectionState::ConnectionState(const Limits& limits)
    : messages(limits.messagesPerSecond, limits.messageBurst),
      connects(limits.connectsPerMinute, std::chrono::seconds(60)),
      logins(limits.loginsPerMinute, std::chrono::seconds(60)) {}

Connection::Connection(std::uint64_t serial, std::string address, const Limits& limits)
    : m_serial(serial), m_address(std::move(address)), m_state(limits) {}

void Connection::send(const nlohmann::json& message) {
    send(serialize(message));
}

std::string serialize(const nlohmann::json& message) {
    // Replacing invalid UTF-8 instead of throwing: client text is never trusted to be valid.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace corvane::server
