// AsyncCall: one command of an AsyncClient from its start to its one
// completion: under the client's circuit breaker, sent on one of its
// connections, and sent again after a pause on a failure the retry policy
// retries. TypedCall decodes the reply with the same decoder as the blocking
// client. Owned by shared pointers (the connection it waits on, or the
// client while it pauses); used from the loop's thread only; never throws
// once started.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "async/async_client.h"
#include "async/async_connection.h"
#include "async/completion.h"
#include "client/failure.h"

namespace vorn {

class AsyncCall : public AsyncConnection::Waiter, public std::enable_shared_from_this<AsyncCall> {
public:
    AsyncCall(AsyncClient& client, std::string command, const char* network_error)
        : client_(client), command_(std::move(command)), network_error_(network_error) {}

    AsyncCall(const AsyncCall&) = delete;
    AsyncCall& operator=(const AsyncCall&) = delete;
    AsyncCall(AsyncCall&&) = delete;
    AsyncCall& operator=(AsyncCall&&) = delete;

    void start() noexcept;
    // The next attempt, after a pause.
    void retry() noexcept;
    // The client is going: the call fails without a word to the breaker.
    void drop(const CommandFailure& failure) noexcept;
    // It waited too long for room on a connection: a timeout, as dropped.
    void expire(const std::string& detail) noexcept;

    const std::string& command() const noexcept { return command_; }

    void on_reply(const redisReply& reply) noexcept override;
    void on_failure(const CommandFailure& failure) noexcept override;

protected:
    // Decodes the reply and completes; throws CommandFailure for a reply that
    // is a failure, before completing.
    virtual void deliver(const redisReply& reply) = 0;
    virtual void deliver_failure(const CommandFailure& failure) noexcept = 0;

private:
    void send() noexcept;

    AsyncClient& client_;
    const std::string command_;
    const char* const network_error_;
    int attempt_ = 1;
    bool probe_ = false;
    // When the call began: the breaker counts the time since without an answer.
    CircuitBreaker::Clock::time_point started_ = CircuitBreaker::Clock::now();
};

template <typename Result>
class TypedCall final : public AsyncCall {
public:
    using Decoder = Result (*)(const redisReply&);

    TypedCall(AsyncClient& client, std::string command, const char* network_error, Decoder decode,
              std::unique_ptr<Completion<Result>> completion)
        : AsyncCall(client, std::move(command), network_error),
          decode_(decode),
          completion_(std::move(completion)) {}

private:
    void deliver(const redisReply& reply) override { completion_->succeed(decode_(reply)); }
    void deliver_failure(const CommandFailure& failure) noexcept override {
        completion_->fail(failure);
    }

    const Decoder decode_;
    const std::unique_ptr<Completion<Result>> completion_;
};

}  // namespace vorn
