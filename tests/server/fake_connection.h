#pragma once

// The server's view of a client, without a socket, for the tests and the fuzz target that drive
// the signaling logic directly.
#include "connection.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::server {

// A connection without a socket: what the service sends is recorded, a probe waits for the test to
// answer it, and a recursive mutex stands for the strand.
class FakeConnection final : public Connection {
public:
    FakeConnection(std::uint64_t serial, const Limits& limits) : Connection(serial, "127.0.0.1", limits) {
        m_open = true;
    }
    void send(std::string text) override {
        std::lock_guard lock(m_mutex);
        m_sent.push_back(std::move(text));
    }
    void close(std::uint16_t code, std::string) override {
        std::lock_guard lock(m_mutex);
        m_closeCode = code;
        m_open = false;
    }
    void probe(std::chrono::milliseconds, std::function<void(bool)> done) override {
        std::lock_guard lock(m_mutex);
        m_probes.push_back(std::move(done));
    }
    void dispatch(std::function<void()> work) override {
        std::lock_guard strand(m_strand);
        work();
    }
    void helloReceived() override {}
    void registered() override {}

    // Runs `work` as the strand would.
    template <class F> void onStrand(F&& work) {
        std::lock_guard strand(m_strand);
        work();
    }
    void end() { m_open = false; }
    bool got(const std::string& type) const {
        std::lock_guard lock(m_mutex);
        for (const auto& text : m_sent)
            if (text.find("\"type\":\"" + type + "\"") != std::string::npos)
                return true;
        return false;
    }
    int closeCode() const {
        std::lock_guard lock(m_mutex);
        return m_closeCode;
    }
    std::vector<std::string> sent() const {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    std::size_t probeCount() const {
        std::lock_guard lock(m_mutex);
        return m_probes.size();
    }
    void answerProbes(bool alive) {
        std::vector<std::function<void(bool)>> probes;
        {
            std::lock_guard lock(m_mutex);
            probes.swap(m_probes);
        }
        for (auto& done : probes)
            onStrand([&] { done(alive); });
    }

private:
    mutable std::mutex m_mutex;
    std::recursive_mutex m_strand;
    std::vector<std::string> m_sent;
    std::vector<std::function<void(bool)>> m_probes;
    int m_closeCode = -1;
};

} // namespace corvane::server
