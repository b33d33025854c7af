/*
 * Counts open connections against a total limit, a limit on those not yet registered and a limit
 * per address key. admit() takes a place in all three counts and hands out a movable ticket;
 * registered() gives the unregistered place back early, and the ticket's destruction gives back
 * the rest. The mutex guards the counters, not the ticket's own fields. A ticket points back to
 * its Admission, which must therefore outlive it.
 */
#include "admission.h"

#include <cstdio>
#include <utility>

namespace corvane::server {

// An IPv4 address mapped into IPv6 gets the same key as its plain form. Other IPv6 addresses share
// a key per /64 network, built from the first eight bytes: 0x0d and 0xb8 give "db8:".
std::string addressKey(const boost::asio::ip::address& address) {
    if (address.is_v4())
        return address.to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    const auto bytes = v6.to_bytes();
    std::string key;
    char part[8];
    for (std::size_t i = 0; i < 8; i += 2) {
        std::snprintf(part, sizeof part, "%x:", (bytes[i] << 8) | bytes[i + 1]);
        key += part;
    }
    return key + ":/64";
}

// Emptying the source's pointer keeps one place from being released twice.
Admission::Ticket::Ticket(Ticket&& other) noexcept
    : m_admission(std::exchange(other.m_admission, nullptr)), m_key(std::move(other.m_key)),
      m_unregistered(other.m_unregistered), m_acceptedAt(other.m_acceptedAt) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The place held so far is given back before its key is overwritten.
        if (m_admission)
            m_admission->release(m_key, m_unregistered);
        m_admission = std::exchange(other.m_admission, nullptr);
        m_key = std::move(other.m_key);
        m_unregistered = other.m_unregistered;
        m_acceptedAt = other.m_acceptedAt;
    }
    return *this;
}

Admission::Ticket::~Ticket() {
    if (m_admission)
        m_admission->release(m_key, m_unregistered);
}

void Admission::Ticket::registered() {
    if (m_admission && m_unregistered) {
        // Clearing the flag makes a repeated call harmless and keeps release() from lowering the
        // count again.
        m_unregistered = false;
        m_admission->leaveUnregistered();
    }
}

Admission::Admission(const Limits& limits) : m_limits(limits) {}

std::optional<Admission::Ticket> Admission::admit(const std::string& key, Refusal& why) {
    std::lock_guard lock(m_mutex);
    why = Refusal::none;
    // Checks and increments share one lock, so two callers cannot both take the last place. When
    // several limits are reached, the first one tested is reported.
    if (m_total >= m_limits.maxConnections)
        why = Refusal::total;
    else if (m_unregistered >= m_limits.maxUnregisteredConnections)
        why = Refusal::unregistered;
    else if (const auto it = m_perAddress.find(key);
             it != m_perAddress.end() && it->second >= m_limits.maxConnectionsPerAddress)
        why = Refusal::perAddress;
    if (why != Refusal::none)
        return std::nullopt;
    ++m_total;
    ++m_unregistered;
    ++m_perAddress[key];
    Ticket ticket;
    ticket.m_admission = this;
    ticket.m_key = key;
    ticket.m_unregistered = true;
    ticket.m_acceptedAt = std::chrono::steady_clock::now();
    return ticket;
}

std::size_t Admission::connections() const {
    std::lock_guard lock(m_mutex);
    return m_total;
}

std::size_t Admission::unregistered() const {
    std::lock_guard lock(m_mutex);
    return m_unregistered;
}

void Admission::release(const std::string& key, bool unregistered) {
    std::lock_guard lock(m_mutex);
    --m_total;
    if (unregistered)
        --m_unregistered;
    // Dropping a key at zero keeps the map limited to addresses with open connections.
    if (const auto it = m_perAddress.find(key); it != m_perAddress.end() && --it->second == 0)
        m_perAddress.erase(it);
}

void Admission::leaveUnregistered() {
    std::lock_guard lock(m_mutex);
    --m_unregistered;
}

} // namespace corvane::server
