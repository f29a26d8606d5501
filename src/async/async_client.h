// AsyncClient: the client's four operations without blocking, driven by an
// event loop. A few connections (pool_size), opened as they are needed, each
// with up to max_in_flight commands in flight; every call is handed to the
// connection with the fewest, or waits in line (at most queue_timeout_ms)
// for room. The same options, circuit breaker, retry policy (its pauses on
// the loop's timers), key hashing, reply decoding and NOSCRIPT reload as
// RedisClient. Used from the loop's thread only: neither thread-safe nor
// blocking. Results and failures reach each call's Completion, never as
// exceptions; the constructor throws std::invalid_argument for impossible
// settings or TLS files that cannot be used.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/async_connection.h"
#include "async/completion.h"
#include "async/event_loop.h"
#include "client/circuit_breaker.h"
#include "client/client_options.h"
#include "client/fork_safety.h"
#include "client/script_call.h"
#include "client/tls_context.h"
#include "logging/records.h"

namespace vorn {

class AsyncCall;
struct ReloadScript;

using EvalResult = std::vector<long long>;

class AsyncClient {
public:
    AsyncClient(const ClientOptions& options, std::unique_ptr<EventLoop> loop);
    // Fails every call still waiting with "Client is closed".
    ~AsyncClient();

    AsyncClient(const AsyncClient&) = delete;
    AsyncClient& operator=(const AsyncClient&) = delete;
    AsyncClient(AsyncClient&&) = delete;
    AsyncClient& operator=(AsyncClient&&) = delete;

    void ping(std::unique_ptr<Completion<std::string>> completion);
    void load_script(const std::string& script_content,
                     std::unique_ptr<Completion<std::string>> completion);
    // The call is read before these return: its strings and vectors need
    // not outlive them.
    void eval_sha(const ScriptCall& call, std::unique_ptr<Completion<EvalResult>> completion);
    void eval_script(const ScriptCall& call, std::unique_ptr<Completion<EvalResult>> completion);

    // Refuses later calls at once ("Client is closed"), lets the calls under
    // way finish (for at most the larger of the reply timeout and a second;
    // those left then fail with "Client is closed"), then closes the
    // connections and completes.
    void close(std::unique_ptr<Completion<Done>> completion);

    // In a child of fork(): this client's connections and loop are the
    // parent's. Its next call drops them without touching either; a binding
    // replaces the client with one on the child's loop instead.
    bool inherited() const noexcept { return inherited_.load(std::memory_order_relaxed); }

private:
    friend class AsyncCall;
    template <typename Result>
    friend class Tracked;
    class Reload;

    // The operation behind each public call, without the close accounting.
    void send_eval_sha(const ScriptCall& call, std::unique_ptr<Completion<EvalResult>> completion);
    void send_load(const std::string& script_content,
                   std::unique_ptr<Completion<std::string>> completion);
    // Whether the client takes a new call: in a forked child it drops the
    // parent's connections first; once closing, it fails the call instead.
    template <typename Result>
    bool accepts(Completion<Result>& completion);
    template <typename Result>
    std::unique_ptr<Completion<Result>> tracked(std::unique_ptr<Completion<Result>> completion);
    void call_finished() noexcept;

    using Clock = std::chrono::steady_clock;

    // The connection for the next command: an idle open one, else a new one
    // in an empty slot, else the open one with the fewest commands in flight
    // if it has room; null when none has.
    AsyncConnection* connection_for_call();
    // Sends the call, or puts it in line behind the calls waiting for room.
    void send(std::shared_ptr<AsyncCall> call) noexcept;
    void room_opened() noexcept;
    void send_waiting() noexcept;
    void arm_queue_timer() noexcept;
    void expire_waiting() noexcept;
    // Runs the call again after its pause, unless the client goes first.
    void pause_then_retry(std::shared_ptr<AsyncCall> call, int pause_ms);
    // Ends every call now, without a retry or a word to the breaker.
    void drop_calls(const CommandFailure& failure) noexcept;
    void forget_parent_connections() noexcept;
    void finish_closing() noexcept;

    const ClientOptions options_;
    const Records records_;
    const std::unique_ptr<EventLoop> loop_;
    const std::unique_ptr<TlsContext> tls_;  // null without TLS
    CircuitBreaker breaker_;
    std::vector<std::shared_ptr<AsyncConnection>> slots_;
    using Paused = std::pair<std::shared_ptr<AsyncCall>, std::unique_ptr<LoopTimer>>;
    std::unordered_map<AsyncCall*, Paused> pausing_;
    struct Waiting {
        std::shared_ptr<AsyncCall> call;
        Clock::time_point since;
    };
    std::deque<Waiting> waiting_;
    std::unique_ptr<LoopTask> send_waiting_;
    bool send_waiting_scheduled_ = false;
    std::unique_ptr<LoopTimer> queue_timer_;
    std::unique_ptr<LoopTimer> close_timer_;
    // Scripts being loaded again after NOSCRIPT, by digest, with the calls
    // waiting to run them (Reload's).
    std::unordered_map<std::string, std::vector<std::shared_ptr<ReloadScript>>> reloading_;
    // What the client knows of each script run by eval_script, by digest:
    // its text, once it is shown to be that digest's (kept for a reload: a
    // check's script is some 11 KB, dear to copy per call), and how many
    // times it was loaded again (a call sent before the latest load only
    // needs to run again).
    struct KnownScript {
        std::shared_ptr<const std::string> text;
        std::uint64_t reloads_done = 0;
    };
    std::unordered_map<std::string, KnownScript> scripts_;
    std::size_t calls_under_way_ = 0;
    bool closing_ = false;
    bool closed_ = false;
    bool destroying_ = false;
    // Calls failing now end at once: the client is going, or they were the
    // parent's before fork().
    bool dropping_ = false;
    std::vector<std::unique_ptr<Completion<Done>>> close_waiters_;
    // Callbacks left with the loop check it: the client may be gone when they run.
    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
    std::atomic<bool> inherited_{false};
    AtForkInChild fork_handler_;
};

}  // namespace vorn
