#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// Messages per second with bursts; owned by one connection and used on its strand only.
class TokenBucket {
public:
    TokenBucket(double ratePerSecond, double burst);
    bool take(SteadyTime now);

private:
    double m_rate;
    double m_burst;
    double m_tokens;
    SteadyTime m_last;
};

// At most `limit` events in any sliding window; owned by one connection.
class WindowCounter {
public:
    WindowCounter(int limit, std::chrono::seconds window);
    // Records the event and returns true when it is within the limit.
    bool take(SteadyTime now);

private:
    int m_limit;
    std::chrono::seconds m_window;
    std::deque<SteadyTime> m_events;
};

// The same per remote address, shared by all connections.
class AddressLimiter {
public:
    AddressLimiter(int limit, std::chrono::seconds window);
    bool take(const std::string& address, SteadyTime now);
    // Forgets addresses with no event in the window, so the map cannot grow without end.
    void prune(SteadyTime now);

private:
    int m_limit;
    std::chrono::seconds m_window;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<SteadyTime>> m_events;
};

} // namespace corvane::server
