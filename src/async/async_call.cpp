/*
 * Runs one command's attempts under the client's circuit breaker and retry policy. start() asks
 * the breaker for entry, then hands the call to the client, which sends it on a connection or
 * queues it; the connection later calls on_reply or on_failure. A failure the policy retries goes
 * back through the client's pause timer to retry(), which counts the attempt and sends again.
 * Other endings tell the breaker the outcome and complete the call.
 */
#include "async/async_call.h"

#include <exception>

#include "client/retry.h"

namespace vorn {

void AsyncCall::start() noexcept {
    try {
        probe_ = client_.breaker_.enter();
    } catch (const CommandFailure& failure) {
        // An open breaker refuses entry: the call fails without being sent, and probe_ stays
        // false.
        deliver_failure(failure);
        return;
    }
    send();
}

void AsyncCall::retry() noexcept {
    ++attempt_;
    send();
}

void AsyncCall::send() noexcept { client_.send(shared_from_this()); }

void AsyncCall::drop(const CommandFailure& failure) noexcept {
    client_.breaker_.abandoned(probe_);
    deliver_failure(failure);
}

void AsyncCall::expire(const std::string& detail) noexcept {
    drop(CommandFailure(FailureKind::timeout, network_error_, detail));
}

void AsyncCall::on_reply(const redisReply& reply) noexcept {
    try {
        deliver(reply);
        // The breaker hears an answer only after deliver returns, so a reply that decodes to a
        // failure is counted as failed instead.
        client_.breaker_.answered(probe_);
    } catch (const CommandFailure& failure) {
        client_.breaker_.failed(failure.kind(), probe_, started_);
        deliver_failure(failure);
    } catch (const std::exception& error) {
        // A decoding error still means the server answered, so the breaker is told so.
        client_.breaker_.answered(probe_);
        deliver_failure(CommandFailure(FailureKind::reply, error.what()));
    }
}

void AsyncCall::on_failure(const CommandFailure& connection_failure) noexcept {
    if (client_.destroying_ || client_.dropping_) {
        drop(connection_failure);
        return;
    }
    // A refused log-in says so itself; a broken or late connection is this
    // command's network failure, as the blocking client reports it.
    const CommandFailure failure =
        !is_connection_failure(connection_failure.kind())
            ? connection_failure
            : CommandFailure(connection_failure.kind(), network_error_,
                             connection_failure.detail());
    const RetryPolicy& policy = client_.options_.retry;
    if (worth_retrying(policy, failure)) {
        // With max_attempts 3, attempts 1 and 2 pause and retry; the third records the final error
        // and falls through.
        if (attempt_ < policy.max_attempts) {
            const int pause_ms = static_cast<int>(pause_after(policy, attempt_).count());
            client_.records_.write(spdlog::level::warn,
                                   "Attempt {}/{} failed: {}. Retrying in {}ms...", attempt_,
                                   policy.max_attempts, failure.what(), pause_ms);
            client_.pause_then_retry(shared_from_this(), pause_ms);
            return;
        }
        client_.records_.write(spdlog::level::err, "All {} attempts failed. Final error: {}",
                               policy.max_attempts, failure.what());
    }
    if (is_connection_failure(failure.kind()) && !probe_) {
        // The connection told the breaker once, for all the calls it carried.
        client_.breaker_.abandoned(false);
    } else {
        client_.breaker_.failed(failure.kind(), probe_, started_);
    }
    deliver_failure(failure);
}

}  // namespace vorn
