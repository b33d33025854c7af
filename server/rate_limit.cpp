/*
 * Decides whether an event may pass now, by a bucket that refills steadily or by counting events
 * in a sliding window. WindowCounter keeps one queue and AddressLimiter one per address under a
 * mutex; both use takeFrom. A refused event is not counted.
 */
#include "rate_limit.h"

#include <algorithm>

namespace corvane::server {

TokenBucket::TokenBucket(double ratePerSecond, double burst)
    : m_rate(ratePerSecond), m_burst(burst), m_tokens(burst), m_last(std::chrono::steady_clock::now()) {}

// With rate 2 and burst 5, an empty bucket has 1 token after half a second and stops filling at 5.
bool TokenBucket::take(SteadyTime now) {
    const double elapsed = std::chrono::duration<double>(now - m_last).count();
    m_last = now;
    m_tokens = std::min(m_burst, m_tokens + elapsed * m_rate);
    if (m_tokens < 1.0)
        return false;
    m_tokens -= 1.0;
    return true;
}

namespace {

bool takeFrom(std::deque<SteadyTime>& events, int limit, std::chrono::seconds window, SteadyTime now) {
    while (!events.empty() && now - events.front() >= window)
        events.pop_front();
    if (static_cast<int>(events.size()) >= limit)
        return false;
    events.push_back(now);
    return true;
}

} // namespace

WindowCounter::WindowCounter(int limit, std::chrono::seconds window) : m_limit(limit), m_window(window) {}

bool WindowCounter::take(SteadyTime now) {
    return takeFrom(m_events, m_limit, m_window, now);
}

AddressLimiter::AddressLimiter(int limit, std::chrono::seconds window) : m_limit(limit), m_window(window) {}

bool AddressLimiter::take(const std::string& address, SteadyTime now) {
    std::lock_guard lock(m_mutex);
    return takeFrom(m_events[address], m_limit, m_window, now);
}

// Drops addresses whose newest event has left the window; without this, the map would keep every
// address seen.
void AddressLimiter::prune(SteadyTime now) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_events.begin(); it != m_events.end();) {
        if (it->second.empty() || now - it->second.back() >= m_window)
            it = m_events.erase(it);
        else
            ++it;
    }
}

} // namespace corvane::server
