/*
 * Worker threads share one queue under a mutex: tryPost and post add items, and run takes the
 * front one and calls it with the lock released. Kept and offered items wait in one order, but
 * only offered ones count towards the capacity. stop discards the offered ones and joins the
 * threads once they have drained the rest. InFlight stands apart, counting places per key that its
 * handles give back.
 */
#include "work_queue.h"

#include <algorithm>

namespace corvane::server {

WorkQueue::WorkQueue(int threads, std::size_t capacity) : m_capacity(capacity) {
    for (int i = 0; i < std::max(1, threads); ++i)
        m_threads.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue() {
    stop();
}

bool WorkQueue::tryPost(std::function<void()> work, std::size_t extra) {
    {
        std::lock_guard lock(m_mutex);
        // Only waiting offered items count: with capacity 8 and extra 2, the tenth is accepted and
        // the eleventh refused.
        if (m_stopping || m_offered >= m_capacity + extra)
            return false;
        m_items.push_back(Item{std::move(work), false});
        ++m_offered;
    }
    m_wake.notify_one();
    return true;
}

void WorkQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(m_mutex);
        // An item that runs during stop may still post more, as its worker checks the queue again
        // before exiting.
        if (m_stopping && m_threads.empty())
            return;
        m_items.push_back(Item{std::move(work), true});
    }
    m_wake.notify_one();
}

void WorkQueue::stop() {
    std::deque<Item> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping && m_threads.empty())
            return;
        m_stopping = true;
        for (auto it = m_items.begin(); it != m_items.end();) {
            if (it->keep) {
                ++it;
            } else {
                dropped.push_back(std::move(*it));
                it = m_items.erase(it);
            }
        }
        m_offered = 0;
    }
    // Dropped outside the lock: their captures may hold connections whose release takes locks.
    dropped.clear();
    m_wake.notify_all();
    // Joined without the lock, which the workers need to take the remaining items.
    for (auto& thread : m_threads)
        thread.join();
    std::lock_guard lock(m_mutex);
    m_threads.clear();
}

std::size_t WorkQueue::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

void WorkQueue::run() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_items.empty(); });
            if (m_items.empty())
                return; // stopping, and nothing kept is left
            item = std::move(m_items.front());
            m_items.pop_front();
            if (!item.keep)
                --m_offered;
        }
        item.work();
    }
}

// The handle's deleter uses this object, which must therefore outlive every handle.
std::shared_ptr<void> InFlight::acquire(std::int64_t key, bool& wasIdle) {
    {
        std::lock_guard lock(m_mutex);
        int& count = m_counts[key];
        wasIdle = count == 0;
        if (count >= m_limit)
            return nullptr;
        ++count;
    }
    // Points at this object only so that the handle tests true; the deleter gives the place back.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, key](void*) {
        std::lock_guard lock(m_mutex);
        const auto it = m_counts.find(key);
        // Going from 2 to 1 keeps the entry; going from 1 to 0 erases it, so idle keys don't pile
        // up.
        if (it != m_counts.end() && --it->second <= 0)
            m_counts.erase(it);
    });
}

int InFlight::count(std::int64_t key) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_counts.find(key);
    return it == m_counts.end() ? 0 : it->second;
}

} // namespace corvane::server
