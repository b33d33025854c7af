#pragma once

#include "admission.h"
#include "config.h"
#include "crypto.h"
#include "hub.h"
#include "rate_limit.h"
#include "storage.h"
#include "work_queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::server {

// The long-lived parts every connection shares.
struct ServerContext {
    ServerContext(ServerConfig config, std::unique_ptr<Storage> storage, SecretBox box)
        : config(std::move(config)), storage(std::move(storage)), box(std::move(box)),
          admission(this->config.limits), queueCap(queueCapFor(this->config.limits)),
          storageQueue(this->config.limits.storageThreads, this->config.limits.storageQueue),
          authQueue(this->config.limits.hashThreads, this->config.limits.hashQueue),
          requestsInFlight(this->config.limits.requestsPerAccount),
          connectLimiter(this->config.limits.connectsPerMinutePerAddress, std::chrono::seconds(60)),
          accountAddLimiter(this->config.limits.connectsPerMinute, std::chrono::seconds(60)),
          loginLimiter(this->config.limits.loginsPerMinutePerAddress, std::chrono::seconds(60)),
          newDeviceLimiter(this->config.limits.newDevicesPerHourPerAddress, std::chrono::seconds(3600)) {}

    // Bookkeeping on the storage workers (session records, last seen): never refused.
    template <class F> void onStorage(F&& work) { storageQueue.post(std::forward<F>(work)); }

    const ServerConfig config;
    const std::unique_ptr<Storage> storage;
    const SecretBox box;
    Hub hub;
    Admission admission;
    // The queue cap of one connection, and the bytes queued for all of them together.
    const std::size_t queueCap;
    std::atomic<std::size_t> queuedBytes{0};
    // Storage work of requests and registrations, and password hashing, each with a bounded queue.
    WorkQueue storageQueue;
    WorkQueue authQueue;
    InFlight requestsInFlight; // per account
    AddressLimiter connectLimiter;
    AddressLimiter accountAddLimiter; // new devices added to a book, per account
    AddressLimiter loginLimiter;
    AddressLimiter newDeviceLimiter; // keys registered for the first time
    std::atomic<std::uint64_t> nextSerial{1};
};

inline std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace corvane::server
