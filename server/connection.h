#pragma once

#include "config.h"
#include "crypto.h"
#include "rate_limit.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::server {

// What the signaling logic keeps about one client. Touched only on the connection's strand.
struct ConnectionState {
    enum class Phase { fresh, registering, registered, refused };

    explicit ConnectionState(const Limits& limits);

    Phase phase = Phase::fresh;
    std::string deviceId;
    std::string deviceName;
    std::string platform;
    std::optional<Bytes> tokenHash; // of the account token this connection is logged in with
    std::optional<std::int64_t> accountId;
    std::string email;
    TokenBucket messages;
    WindowCounter connects;
    WindowCounter logins;
    SteadyTime lastFloodWarning{};
};

// One client's WebSocket, whatever carries it (TLS or plain). The signaling logic sees only this.
// Every public call is safe from any thread: work is posted onto the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::uint64_t serial, std::string address, const Limits& limits);
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues one text frame.
    virtual void send(std::string text) = 0;
    void send(const nlohmann::json& message);
    // Sends the queued frames, then closes with `code`.
    virtual void close(std::uint16_t code, std::string reason) = 0;
    // Pings the client; `done` runs on the strand with true when the pong came in time.
    virtual void probe(std::chrono::milliseconds timeout, std::function<void(bool alive)> done) = 0;
    // Runs `work` on the strand.
    virtual void dispatch(std::function<void()> work) = 0;
    // Strand only. A valid hello came in: the deadline for it no longer applies.
    virtual void helloReceived() = 0;
    // Strand only. The device registered: the connection leaves the budget of unregistered ones.
    virtual void registered() = 0;

    bool isOpen() const { return m_open.load(); }
    std::uint64_t serial() const { return m_serial; }
    // The remote address, for logs and per-address limits.
    const std::string& address() const { return m_address; }
    // Strand only.
    ConnectionState& state() { return m_state; }

protected:
    std::atomic<bool> m_open{false};

private:
    const std::uint64_t m_serial;
    const std::string m_address;
    ConnectionState m_state;
};

std::string serialize(const nlohmann::json& message);

} // namespace corvane::server
