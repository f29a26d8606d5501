// CircuitBreaker: after a number of consecutive calls that could not reach the
// server, calls fail at once for a cool-down; then one call probes the server
// while the others keep failing at once, and its outcome closes or re-opens
// the breaker. Thread-safe; while the breaker is closed and the server
// answers, a call costs two atomic loads. enter() throws CommandFailure
// (unreachable) while the breaker is open.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "client/client_options.h"
#include "client/failure.h"

namespace vorn {

class CircuitBreaker {
public:
    explicit CircuitBreaker(const BreakerOptions& options) : options_(options) {}

    CircuitBreaker(const CircuitBreaker&) = delete;
    CircuitBreaker& operator=(const CircuitBreaker&) = delete;
    CircuitBreaker(CircuitBreaker&&) = delete;
    CircuitBreaker& operator=(CircuitBreaker&&) = delete;

    // Before a call. Returns whether this call is the probe of an open breaker;
    // throws for every other call while the breaker is open.
    bool enter();
    // After the call: the server answered (an error reply is an answer).
    void answered(bool probe) noexcept;
    // After the call: it failed with this kind of failure.
    void failed(FailureKind kind, bool probe) noexcept;
    // After the call: it ended in a way that says nothing about the server.
    void abandoned(bool probe) noexcept;

private:
    using Clock = std::chrono::steady_clock;

    const BreakerOptions options_;
    std::mutex mutex_;
    // Written under mutex_; read without it on the fast path.
    std::atomic<bool> open_{false};
    std::atomic<int> consecutive_failures_{0};
    Clock::time_point probe_after_;  // guarded by mutex_
    bool probing_ = false;           // guarded by mutex_
};

}  // namespace vorn
