#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane {

// A handle on one registered listener. Cancelling it (or destroying it) removes the listener;
// it is safe to outlive the object it listens to.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription(Subscription&& other) noexcept : m_cancel(std::exchange(other.m_cancel, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            m_cancel = std::exchange(other.m_cancel, {});
        }
        return *this;
    }
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto c = std::exchange(m_cancel, {}))
            c();
    }
    bool active() const { return static_cast<bool>(m_cancel); }

private:
    std::function<void()> m_cancel;
};

// A list of listeners told synchronously, in registration order. A listener added while the
// list is being told is first told on the next emission; one removed meanwhile is not told.
template <typename... Args> class Broadcast {
public:
    using Listener = std::function<void(const Args&...)>;

    Broadcast() : m_state(std::make_shared<State>()) {}
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    [[nodiscard]] Subscription listen(Listener listener) {
        const auto key = ++m_state->nextKey;
        m_state->entries.push_back({key, std::make_shared<Listener>(std::move(listener))});
        std::weak_ptr<State> weak = m_state;
        return Subscription([weak, key] {
            if (auto state = weak.lock())
                std::erase_if(state->entries, [key](const Entry& e) { return e.key == key; });
        });
    }

    void notify(const Args&... args) const {
        // Everything is copied before the first listener runs: listeners may subscribe or cancel
        // meanwhile, and one may destroy the object that owns this list (and the arguments, when
        // they are its members) while more listeners follow.
        const std::shared_ptr<State> state = m_state;
        const std::tuple<std::decay_t<Args>...> values(args...);
        const auto snapshot = state->entries;
        for (const auto& entry : snapshot) {
            if (!contains(*state, entry.key))
                continue;
            auto listener = entry.listener; // keeps the callable alive while it runs
            std::apply(*listener, values);
        }
    }

    void clear() { m_state->entries.clear(); }
    std::size_t size() const { return m_state->entries.size(); }

private:
    struct Entry {
        unsigned long long key;
        std::shared_ptr<Listener> listener;
    };
    struct State {
        unsigned long long nextKey = 0;
        std::vector<Entry> entries;
    };
    static bool contains(const State& state, unsigned long long key) {
        for (const auto& e : state.entries)
            if (e.key == key)
                return true;
        return false;
    }
    std::shared_ptr<State> m_state;
};

// An object whose owner decides when its listeners are told.
class ChangeNotifier {
public:
    [[nodiscard]] Subscription addListener(std::function<void()> listener) {
        return m_listeners.listen([l = std::move(listener)] { l(); });
    }

protected:
    void notifyListeners() const { m_listeners.notify(); }
    void removeAllListeners() { m_listeners.clear(); }

private:
    Broadcast<> m_listeners;
};

// Holds one value; setting a different value tells every listener, setting an equal one nobody.
template <typename T> class Observable {
public:
    explicit Observable(T initial = T{}) : m_value(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& value() const { return m_value; }
    const T& operator()() const { return m_value; }

    void set(T value) {
        if (value == m_value)
            return;
        m_value = std::move(value);
        m_changes.notify(m_value);
    }

    [[nodiscard]] Subscription listen(std::function<void(const T&)> listener) {
        return m_changes.listen(std::move(listener));
    }

private:
    T m_value;
    Broadcast<T> m_changes;
};

} // namespace corvane
