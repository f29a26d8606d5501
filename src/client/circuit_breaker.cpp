#include "client/circuit_breaker.h"

#include <string>

namespace vorn {

bool CircuitBreaker::enter() {
    if (!open_.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_.load(std::memory_order_relaxed)) {
        return false;
    }
    const Clock::time_point now = Clock::now();
    if (!probing_ && now >= probe_after_) {
        probing_ = true;
        return true;
    }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(probe_after_ - now).count();
    throw CommandFailure(
        FailureKind::unreachable, "Redis server unreachable (circuit open)",
        std::to_string(consecutive_failures_.load(std::memory_order_relaxed)) +
            " calls in a row could not reach it; " +
            (probing_ ? std::string("another call is probing it now")
                      : "the next call probes it in " + std::to_string(wait) + " ms"));
}

void CircuitBreaker::answered(bool probe) noexcept {
    if (!probe && !open_.load(std::memory_order_acquire) &&
        consecutive_failures_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    consecutive_failures_.store(0, std::memory_order_relaxed);
    if (probe) {
        probing_ = false;
    }
    open_.store(false, std::memory_order_release);
}

void CircuitBreaker::failed(FailureKind kind, bool probe) noexcept {
    if (!is_connection_failure(kind)) {
        answered(probe);
        return;
    }
    if (options_.failure_threshold == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const int failures = consecutive_failures_.load(std::memory_order_relaxed) + 1;
    consecutive_failures_.store(failures, std::memory_order_relaxed);
    if (probe) {
        probing_ = false;
    }
    if (probe || failures >= options_.failure_threshold) {
        probe_after_ = Clock::now() + std::chrono::milliseconds(options_.cooldown_ms);
        open_.store(true, std::memory_order_release);
    }
}

void CircuitBreaker::abandoned(bool probe) noexcept {
    if (probe) {
        std::lock_guard<std::mutex> lock(mutex_);
        probing_ = false;
    }
}

}  // namespace vorn
