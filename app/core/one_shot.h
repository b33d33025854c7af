#pragma once

#include <functional>
#include <vector>

namespace corvane {

// Completes once; later completions are ignored. Waiters registered after completion run at once.
class OneShot {
public:
    OneShot() = default;
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    bool isCompleted() const { return m_completed; }

    // Returns true when this call completed it.
    bool complete() {
        if (m_completed)
            return false;
        m_completed = true;
        auto waiters = std::move(m_waiters);
        m_waiters.clear();
        for (auto& w : waiters)
            w();
        return true;
    }

    void whenCompleted(std::function<void()> waiter) {
        if (m_completed)
            waiter();
        else
            m_waiters.push_back(std::move(waiter));
    }

private:
    bool m_completed = false;
    std::vector<std::function<void()>> m_waiters;
};

} // namespace corvane
