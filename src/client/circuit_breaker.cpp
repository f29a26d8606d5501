/*
 * Turns calls away once the server has gone a whole window without answering while calls failed to
 * reach it. Each call goes through enter() and then reports answered, failed or abandoned, passing
 * back the probe flag that enter returned. The open and failing flags are atomics read without the
 * lock on the fast path and written under the mutex, which also guards the failing start, the
 * probe time and the probe flag.
 */
#include "client/circuit_breaker.h"

#include <algorithm>
#include <string>

namespace vorn {

namespace {

long long milliseconds_between(CircuitBreaker::Clock::time_point from,
                               CircuitBreaker::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

CircuitBreaker::CircuitBreaker(const BreakerOptions& options)
    : options_(options),
      mutex_(std::make_unique<std::mutex>()),
      last_answer_(Clock::time_point{}.time_since_epoch().count()) {}

// While closed, no lock is taken. While open, the flag is read again under the lock, since another
// thread may have closed the breaker meanwhile. The first call at or after probe_after_ with no
// probe out becomes the probe; every other call throws.
bool CircuitBreaker::enter() {
    if (!open_.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(*mutex_);
    if (!open_.load(std::memory_order_relaxed)) {
        return false;
    }
    const Clock::time_point now = Clock::now();
    if (!probing_ && now >= probe_after_) {
        probing_ = true;
        return true;
    }
    refuse(now);
}

void CircuitBreaker::refuse_if_open() {
    if (!open_.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(*mutex_);
    if (open_.load(std::memory_order_relaxed)) {
        refuse(Clock::now());
    }
}

void CircuitBreaker::refuse(Clock::time_point now) const {
    throw CommandFailure(
        FailureKind::unreachable, "Redis server unreachable (circuit open)",
        "nothing answered for " + std::to_string(milliseconds_between(failing_since_, now)) +
            " ms; " +
            (probing_ ? std::string("another call is probing it now")
                      : "the next call probes it in " +
                            std::to_string(std::max(0LL, milliseconds_between(now, probe_after_))) +
                            " ms"));
}

void CircuitBreaker::answered(bool probe) noexcept {
    last_answer_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // On a healthy server the call returns here with only the timestamp stored. The lock is taken
    // only when there is state to clear: a probe ending, an open breaker or a failing run.
    if (!probe && !open_.load(std::memory_order_acquire) &&
        !failing_.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> lock(*mutex_);
    failing_.store(false, std::memory_order_relaxed);
    if (probe) {
        probing_ = false;
    }
    open_.store(false, std::memory_order_release);
}

void CircuitBreaker::failed(FailureKind kind, bool probe, Clock::time_point started) noexcept {
    // A failure that is not a connection failure means the server was reached, so it counts as an
    // answer.
    if (!is_connection_failure(kind)) {
        answered(probe);
        return;
    }
    if (options_.window_ms == 0) {
        return;
    }
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(*mutex_);
    if (!failing_.load(std::memory_order_relaxed)) {
        // Nothing answered since the later of the last answer and the start
        // of this failed wait.
        const Clock::time_point last_answer{Clock::duration(last_answer_.load())};
        failing_since_ = std::min(now, std::max(started, last_answer));
        failing_.store(true, std::memory_order_relaxed);
    }
    if (probe) {
        probing_ = false;
    }
    // The failing start is set only by the first failure of a run, so the run measures time rather
    // than a count of calls. A failed probe reopens the breaker at once for another cool-down.
    // Otherwise, with the last answer at 100 ms, the wait started at 150 ms, now at 400 ms and a
    // 200 ms window: failing since 150, and 250 >= 200 opens the breaker. The next probe may then
    // go at 400 ms plus the cool-down.
    if (probe || now - failing_since_ >= std::chrono::milliseconds(options_.window_ms)) {
        probe_after_ = now + std::chrono::milliseconds(options_.cooldown_ms);
        open_.store(true, std::memory_order_release);
    }
}

void CircuitBreaker::abandoned(bool probe) noexcept {
    if (probe) {
        std::lock_guard<std::mutex> lock(*mutex_);
        probing_ = false;
    }
}

void CircuitBreaker::forget_parent_lock() noexcept {
    // Deliberately leaked: destroying a mutex another thread held is undefined.
    (void)mutex_.release();
    mutex_ = std::make_unique<std::mutex>();
    // The parent's probe is not this process's call: the child probes anew.
    probing_ = false;
}

}  // namespace vorn
