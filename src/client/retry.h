// The retry loop around one command. By default up to three attempts in all,
// pausing 50 ms after the first failure and 100 ms after the second; every
// failure derived from std::exception is logged and retried, and after the
// last one the very exception object is rethrown. A policy may retry only
// failures to reach the server: any other failure then leaves at once,
// unlogged, for the caller to handle. Anything not derived from std::exception
// passes through at once. Stateless and thread-safe; the pauses block the
// calling thread.
#pragma once

#include <chrono>
#include <exception>
#include <thread>

#include "client/client_options.h"
#include "client/failure.h"
#include "logging/records.h"

namespace vorn {

constexpr int max_attempts = 3;
constexpr int retry_step_ms = 50;

// The pause between attempts; tests substitute their own to see the pauses
// without waiting for them.
struct SleepFor {
    void operator()(std::chrono::milliseconds pause) const { std::this_thread::sleep_for(pause); }
};

inline bool worth_retrying(const RetryPolicy& policy, const std::exception& error) {
    if (policy.retry_every_failure) {
        return true;
    }
    const auto* failure = dynamic_cast<const CommandFailure*>(&error);
    return failure != nullptr && failure->kind() == FailureKind::unreachable;
}

template <typename Attempt, typename Pause = SleepFor>
auto with_retry(const RetryPolicy& policy, const Records& records, Attempt&& attempt,
                Pause&& pause = Pause{}) -> decltype(attempt()) {
    for (int attempt_number = 1;; ++attempt_number) {
        int pause_ms = 0;
        try {
            return attempt();
        } catch (const std::exception& error) {
            if (!worth_retrying(policy, error)) {
                throw;
            }
            if (attempt_number >= policy.max_attempts) {
                records.write(spdlog::level::err, "All {} attempts failed. Final error: {}",
                              policy.max_attempts, error.what());
                throw;
            }
            pause_ms = attempt_number * policy.step_ms;
            records.write(spdlog::level::warn, "Attempt {}/{} failed: {}. Retrying in {}ms...",
                          attempt_number, policy.max_attempts, error.what(), pause_ms);
        }
        pause(std::chrono::milliseconds(pause_ms));
    }
}

// The default policy, with records through the process-wide default logger.
template <typename Attempt, typename Pause = SleepFor>
auto with_retry(Attempt&& attempt, Pause&& pause = Pause{}) -> decltype(attempt()) {
    static const RetryPolicy default_policy{};
    static const Records default_records{};
    return with_retry(default_policy, default_records, std::forward<Attempt>(attempt),
                      std::forward<Pause>(pause));
}

}  // namespace vorn
