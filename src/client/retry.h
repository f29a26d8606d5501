// The retry loop around one command: up to three attempts in all, pausing 50 ms
// after the first failure and 100 ms after the second. Every failure derived
// from std::exception is logged and retried; after the last one the very
// exception object is rethrown. Anything else passes through at once.
// Stateless and thread-safe; the pauses block the calling thread.
#pragma once

#include <chrono>
#include <exception>
#include <thread>

#include "logging/logging.h"

namespace vorn {

constexpr int max_attempts = 3;
constexpr int retry_step_ms = 50;

// The pause between attempts; tests substitute their own to see the pauses
// without waiting for them.
struct SleepFor {
    void operator()(std::chrono::milliseconds pause) const { std::this_thread::sleep_for(pause); }
};

template <typename Attempt, typename Pause = SleepFor>
auto with_retry(Attempt&& attempt, Pause&& pause = Pause{}) -> decltype(attempt()) {
    for (int attempt_number = 1;; ++attempt_number) {
        int pause_ms = 0;
        try {
            return attempt();
        } catch (const std::exception& error) {
            if (attempt_number >= max_attempts) {
                log(spdlog::level::err, "All {} attempts failed. Final error: {}", max_attempts,
                    error.what());
                throw;
            }
            pause_ms = attempt_number * retry_step_ms;
            log(spdlog::level::warn, "Attempt {}/{} failed: {}. Retrying in {}ms...",
                attempt_number, max_attempts, error.what(), pause_ms);
        }
        pause(std::chrono::milliseconds(pause_ms));
    }
}

}  // namespace vorn
