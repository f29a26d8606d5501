// CircuitBreaker: opens when the server has gone a whole window without
// answering while calls fail to reach it (a time without success, not a
// count of calls: a hiccup that many calls meet at once costs nothing more
// than one). While open, calls fail at once, except one probe per cool-down,
// whose outcome closes the breaker or keeps it open for another cool-down.
// Thread-safe, and safe across fork() once the owner calls
// forget_parent_lock() in the child; while the breaker is closed and the
// server answers, a call costs two atomic loads, a clock read and a store.
// enter() throws CommandFailure (unreachable) while the breaker is open.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "client/client_options.h"
#include "client/failure.h"

namespace vorn {

class CircuitBreaker {
public:
    using Clock = std::chrono::steady_clock;

    explicit CircuitBreaker(const BreakerOptions& options);

    CircuitBreaker(const CircuitBreaker&) = delete;
    CircuitBreaker& operator=(const CircuitBreaker&) = delete;
    CircuitBreaker(CircuitBreaker&&) = delete;
    CircuitBreaker& operator=(CircuitBreaker&&) = delete;

    // Before a call. Returns whether this call is the probe of an open breaker;
    // throws for every other call while the breaker is open.
    bool enter();
    // Whether calls are being refused now.
    bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }
    // Throws what enter() throws for a call that is not the probe, when the
    // breaker is open: for a call that entered while it was closed and then
    // waited (for a connection) while it opened.
    void refuse_if_open();
    // After the call: the server answered (an error reply is an answer).
    void answered(bool probe) noexcept;
    // After a call, or a connection, that failed with this kind of failure;
    // `started` is when it began waiting for the server (no answer since then
    // is known from it). The async client reports each failed connection once,
    // whatever the number of calls on it.
    void failed(FailureKind kind, bool probe, Clock::time_point started) noexcept;
    void failed(FailureKind kind, bool probe) noexcept { failed(kind, probe, Clock::now()); }
    // After the call: it ended in a way that says nothing about the server.
    void abandoned(bool probe) noexcept;

    // In a forked child: a parent thread may have held the lock or been the
    // probe at the moment of the fork.
    void forget_parent_lock() noexcept;

private:
    [[noreturn]] void refuse(Clock::time_point now) const;

    const BreakerOptions options_;
    // By pointer, so that a forked child can replace it.
    std::unique_ptr<std::mutex> mutex_;
    // Written under the mutex; read without it on the fast path.
    std::atomic<bool> open_{false};
    std::atomic<bool> failing_{false};
    // When the server last answered, in Clock ticks (0: never): written on
    // every answer.
    std::atomic<Clock::rep> last_answer_;
    Clock::time_point failing_since_;  // guarded by the mutex; meant while failing_
    Clock::time_point probe_after_;    // guarded by the mutex
    bool probing_ = false;             // guarded by the mutex
};

}  // namespace vorn
