/*
 * Writes timestamped lines to stderr and caps how many lines with the same key appear in a window.
 * logLimited decides under its own mutex and releases it before calling logLine, which has a
 * separate one, so a slow stderr does not hold up threads whose lines are dropped.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane::server {

void logLine(std::string_view text) {
    static std::mutex mutex;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    std::string line = "corvane-server ";
    line += stamp;
    line += text;
    line += '\n';
    // The line is complete before the lock is taken, and one write under it keeps lines from
    // different threads apart.
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// With 8 calls for one key inside 10 seconds, 5 are printed and 3 counted; the first call after
// the window prints its text plus "(3 similar line(s) left out)". Without such a call the count is
// never shown.
void logLimited(const std::string& key, std::string_view text) {
    constexpr int linesPerWindow = 5;
    constexpr auto window = std::chrono::seconds(10);
    constexpr std::size_t maxKeys = 10000;
    struct Entry {
        std::chrono::steady_clock::time_point start;
        int lines = 0;
        long suppressed = 0;
    };
    static std::mutex mutex;
    static std::unordered_map<std::string, Entry> entries;
    const auto now = std::chrono::steady_clock::now();
    long suppressed = 0;
    {
        std::lock_guard lock(mutex);
        // Expired entries are swept only when the map is full, and their suppressed counts go with
        // them.
        if (entries.size() >= maxKeys) {
            for (auto it = entries.begin(); it != entries.end();)
                it = now - it->second.start >= window ? entries.erase(it) : std::next(it);
            // Still full: many addresses at once; start over rather than grow.
            if (entries.size() >= maxKeys)
                entries.clear();
        }
        Entry& entry = entries[key];
        if (now - entry.start >= window) {
            suppressed = entry.suppressed;
            entry = Entry{now, 0, 0};
        }
        if (entry.lines >= linesPerWindow) {
            ++entry.suppressed;
            return;
        }
        ++entry.lines;
    }
    if (suppressed == 0) {
        logLine(text);
        return;
    }
    std::string line(text);
    line += " (" + std::to_string(suppressed) + " similar line(s) left out)";
    logLine(line);
}

} // namespace corvane::server
