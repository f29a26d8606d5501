// The retry loop around one command, under a RetryPolicy: up to
// policy.max_attempts attempts in all, pausing pause_after(policy, k) after
// the k-th failure; each retried failure is recorded as a warning and the
// last as an error, and after the last the very exception object is
// rethrown. A policy may retry only failures to reach the server: any other
// failure then leaves at once, unrecorded, for the caller to handle. Anything
// not derived from std::exception passes through at once. Stateless and
// thread-safe; the pauses block the calling thread.
#pragma once

#include <chrono>
#include <exception>
#include <thread>

#include "client/client_options.h"
#include "client/failure.h"
#include "logging/records.h"

namespace vorn {

// The one retry schedule, of the blocking and the async clients: the pause
// after the k-th failure (counted from 1) grows linearly, k times the step.
inline std::chrono::milliseconds pause_after(const RetryPolicy& policy, int failures) {
    return std::chrono::milliseconds(static_cast<long long>(failures) * policy.step_ms);
}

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
        std::chrono::milliseconds pause_ms{0};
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
            pause_ms = pause_after(policy, attempt_number);
            records.write(spdlog::level::warn, "Attempt {}/{} failed: {}. Retrying in {}ms...",
                          attempt_number, policy.max_attempts, error.what(), pause_ms.count());
        }
        pause(pause_ms);
    }
}

}  // namespace vorn
