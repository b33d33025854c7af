#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane::server {

// Worker threads with a bounded queue. Requests are offered with tryPost and refused at once when
// the queue is full, so that a flood is answered by refusals instead of by waiting; bookkeeping
// that must not be lost (session records) is posted without a bound, its amount being bounded by
// the connections that cause it. stop() drops the offered work that still waits, so shutting down
// takes as long as the work that already runs.
class WorkQueue {
public:
    WorkQueue(int threads, std::size_t capacity);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Queues `work` unless `capacity + extra` offered items already wait; false when refused.
    bool tryPost(std::function<void()> work, std::size_t extra = 0);
    // Always queued, and still run by stop().
    void post(std::function<void()> work);
    // Drops offered work that waits, runs the queued bookkeeping, joins the threads. Idempotent.
    void stop();
    std::size_t waiting() const;

private:
    struct Item {
        std::function<void()> work;
        bool keep = false;
    };
    void run();

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_items;
    std::size_t m_offered = 0; // items in m_items that tryPost added
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// Requests in flight per key (an account), each holding its place until its work has run or has
// been dropped.
class InFlight {
public:
    explicit InFlight(int limit) : m_limit(limit) {}
    // A place, released when the last copy of the handle goes; nullptr when the key has none left.
    // `wasIdle` tells whether the key had nothing in flight before.
    std::shared_ptr<void> acquire(std::int64_t key, bool& wasIdle);
    int count(std::int64_t key) const;

private:
    const int m_limit;
    mutable std::mutex m_mutex;
    std::unordered_map<std::int64_t, int> m_counts;
};

} // namespace corvane::server
