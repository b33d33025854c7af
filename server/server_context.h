#pragma once

#include "config.h"
#include "crypto.h"
#include "hub.h"
#include "rate_limit.h"
#include "storage.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::server {

// The long-lived parts every connection shares.
struct ServerContext {
    ServerContext(ServerConfig config, std::unique_ptr<Storage> storage, SecretBox box)
        : config(std::move(config)), storage(std::move(storage)), box(std::move(box)),
          connectLimiter(this->config.limits.connectsPerMinutePerAddress, std::chrono::seconds(60)),
          loginLimiter(this->config.limits.loginsPerMinutePerAddress, std::chrono::seconds(60)) {}

    // Storage work runs in order on one thread, off the network threads.
    template <class F> void onStorage(F&& work) { boost::asio::post(storagePool, std::forward<F>(work)); }
    // Password hashing is slow and memory-hungry: one at a time, apart from the storage queue.
    template <class F> void onAuth(F&& work) { boost::asio::post(authPool, std::forward<F>(work)); }

    const ServerConfig config;
    const std::unique_ptr<Storage> storage;
    const SecretBox box;
    Hub hub;
    boost::asio::thread_pool storagePool{1};
    boost::asio::thread_pool authPool{1};
    AddressLimiter connectLimiter;
    AddressLimiter loginLimiter;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::uint64_t> nextSerial{1};
};

inline std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace corvane::server
