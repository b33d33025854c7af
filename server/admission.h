#pragma once

#include "config.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvane::server {

// The key per-address limits count by: the IPv4 address, or the /64 network of an IPv6 one (a single
// client usually holds a whole /64). An IPv4-mapped IPv6 address counts as its IPv4 address.
std::string addressKey(const boost::asio::ip::address& address);

// Who may hold a connection: the server-wide cap, a cap per address, and a separate budget for
// connections that have not registered yet, so that sockets which never say hello cannot take the
// places of devices. Safe from any thread.
class Admission {
public:
    enum class Refusal { none, total, perAddress, unregistered };

    // One admitted connection: counts against the limits until it goes away.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

        // The connection registered: it leaves the budget of unregistered connections.
        void registered();
        std::chrono::steady_clock::time_point acceptedAt() const { return m_acceptedAt; }

    private:
        friend class Admission;
        Admission* m_admission = nullptr;
        std::string m_key;
        bool m_unregistered = false;
        std::chrono::steady_clock::time_point m_acceptedAt{};
    };

    explicit Admission(const Limits& limits);

    // A ticket, or nullopt with the reason in `why`.
    std::optional<Ticket> admit(const std::string& key, Refusal& why);
    std::size_t connections() const;
    std::size_t unregistered() const;

private:
    void release(const std::string& key, bool unregistered);
    void leaveUnregistered();

    const Limits& m_limits;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::size_t> m_perAddress;
    std::size_t m_total = 0;
    std::size_t m_unregistered = 0;
};

} // namespace corvane::server
