/*
 * Keeps one record per requester ID and cleans up lazily: refuses and unanswered both sweep out
 * expired times and locks before they look at anything, so no timer runs. unanswered fills a
 * record and turns it into a lock, refuses reads that lock, and admitted drops the record.
 */
#include "hosting/request_throttle.h"

#include <algorithm>

namespace corvane {

RequestThrottle::RequestThrottle(Clock clock) : m_clock(std::move(clock)) {}

void RequestThrottle::forgetExpired(Time now) {
    for (auto it = m_records.begin(); it != m_records.end();) {
        Record& record = it.value();
        std::erase_if(record.times, [&](Time at) { return now - at >= window; });
        if (record.lockedUntil && now >= *record.lockedUntil)
            record.lockedUntil.reset();
        it = record.times.empty() && !record.lockedUntil ? m_records.erase(it) : std::next(it);
    }
}

bool RequestThrottle::refuses(const QString& requester) {
    forgetExpired(m_clock());
    const auto it = m_records.constFind(requester);
    return it != m_records.cend() && it->lockedUntil.has_value();
}

void RequestThrottle::unanswered(const QString& requester) {
    const Time now = m_clock();
    forgetExpired(now);
    if (!m_records.contains(requester) && m_records.size() >= maxRequesters) {
        // The oldest record goes, a lock only when every record is one.
        const auto age = [](const Record& r) {
            // Pairs compare the bool first, so unlocked records sort before locked ones. After the
            // sweep a record without times must be locked, and the start of its lock then serves
            // as its age.
            return std::pair{r.lockedUntil.has_value(),
                             r.times.empty() ? *r.lockedUntil - pause : r.times.back()};
        };
        m_records.erase(std::min_element(m_records.begin(), m_records.end(),
                                         [&](const Record& a, const Record& b) { return age(a) < age(b); }));
    }
    Record& record = m_records[requester];
    record.times.push_back(now);
    // Requests at minutes 0 and 4 lock until minute 14; at 0 and 5 the first has expired.
    if (static_cast<int>(record.times.size()) >= maxUnanswered) {
        record.lockedUntil = now + pause;
        record.times.clear();
    }
}

void RequestThrottle::admitted(const QString& requester) {
    m_records.remove(requester);
}

} // namespace corvane
