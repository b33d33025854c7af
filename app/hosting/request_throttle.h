#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace corvane {

// Bounds how often one requester can put a request before the person: after `maxUnanswered`
// requests from the same ID that were refused or left unanswered within `window`, that ID's
// requests are refused without asking anyone for `pause`.
// A request the requester withdrew, or one refused as busy, does not count; an admitted one
// clears the requester's record. Lives in memory only.
class RequestThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int maxUnanswered = 2;
    static constexpr std::chrono::minutes window{5};
    static constexpr std::chrono::minutes pause{10};
    // Records kept at most; the oldest go first (locks last), so many IDs cost bounded memory.
    static constexpr int maxRequesters = 1000;

    explicit RequestThrottle(Clock clock = &std::chrono::steady_clock::now);

    // True while requests from this ID are refused without asking.
    bool refuses(const QString& requester);
    // A request from this ID was refused by the person or nobody answered it.
    void unanswered(const QString& requester);
    // A request from this ID was admitted.
    void admitted(const QString& requester);

    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    using Time = std::chrono::steady_clock::time_point;
    void forgetExpired(Time now);

    Clock m_clock;
    struct Record {
        std::vector<Time> times; // the counted requests within the window, oldest first
        std::optional<Time> lockedUntil;
    };
    QHash<QString, Record> m_records;
};

} // namespace corvane
