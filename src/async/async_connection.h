// AsyncConnection: one non-blocking connection to the server, driven by an
// EventLoop through hiredis's async API, with many commands in flight at once
// (pipelining: replies come back in the order the commands went out). Opening
// it queues the whole connect sequence (TLS, AUTH, SELECT) ahead of every
// command. Each write ends with a marker (PING with a number of its own);
// the replies before a marker reach their callers only once the marker's
// answer shows them in step, and a reply nobody asked for (a greeting, one
// too many, a push) fails the connection instead. It is hung when no reply
// comes for the reply timeout while commands wait. On any failure (refused,
// lost, hung, out of step, a refused log-in) every command on it fails with
// one CommandFailure, the breaker hears of it once, and the connection is
// closed for good. Owns its hiredis context until hiredis frees it on a
// failure (followed through hiredis's callbacks). Used from the loop's thread
// only; send() never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hiredis/async.h>

#include "async/event_loop.h"
#include "async/reply_gate.h"
#include "client/circuit_breaker.h"
#include "client/client_options.h"
#include "client/failure.h"
#include "client/hiredis_handles.h"
#include "client/tls_context.h"

namespace vorn {

class AsyncConnection final : public ReplyGate,
                              public std::enable_shared_from_this<AsyncConnection> {
public:
    // Hears of one command: exactly one of the two, once, maybe from inside
    // send(). Neither may throw nor call back into the connection.
    class Waiter {
    public:
        virtual ~Waiter() = default;
        virtual void on_reply(const redisReply& reply) noexcept = 0;
        virtual void on_failure(const CommandFailure& failure) noexcept = 0;
    };

    // What the connections of one client share; each must outlive them.
    struct Settings {
        const ClientOptions& options;
        const TlsContext* tls;  // null without TLS
        EventLoop& loop;
        CircuitBreaker& breaker;
        // Told when a call leaves the connection (answered or failed): there
        // may be room for another. It must not call back into the connection.
        std::function<void()> on_room;
    };

    static std::shared_ptr<AsyncConnection> open(const Settings& settings);

    // Only through open(); the token keeps the constructor to it.
    struct Token {};
    AsyncConnection(Token, const Settings& settings);
    // Fails what is still in flight with "Client is closed".
    ~AsyncConnection() override;

    AsyncConnection(const AsyncConnection&) = delete;
    AsyncConnection& operator=(const AsyncConnection&) = delete;
    AsyncConnection(AsyncConnection&&) = delete;
    AsyncConnection& operator=(AsyncConnection&&) = delete;

    // command: the RESP bytes (format_command), made once so that a retry
    // sends the same bytes again.
    void send(const std::string& command, std::shared_ptr<Waiter> waiter);

    bool usable() const noexcept { return context_ != nullptr && !failure_; }
    // Calls sent and not yet answered.
    std::size_t in_flight() const noexcept { return calls_in_flight_; }

    // In a forked child: drops the context without writing a byte and without
    // touching the loop, whose registrations the parent shares; commands in
    // flight fail as unreachable.
    void abandon() noexcept;

    bool admit_reply(int type) noexcept override;

private:
    using Clock = std::chrono::steady_clock;

    // A command waiting for its reply: a caller's, or a marker (no waiter).
    struct InFlight {
        std::shared_ptr<Waiter> waiter;
        std::string marker;
    };
    // A reply that came before its marker's.
    struct Held {
        std::shared_ptr<Waiter> waiter;
        ReplyPtr reply;
    };

    class SetUpStep;

    void start();
    // Fails everything in flight and frees the context (hiredis defers the
    // free when this runs inside one of its callbacks).
    void fail(const CommandFailure& failure) noexcept;
    // Keeps the first failure, and tells the breaker of it once the first
    // call fails by it.
    void note_failure(const CommandFailure& failure) noexcept;
    void fail_waiter(Waiter& waiter) noexcept;
    void fail_held() noexcept;
    void take_reply(redisReply* reply) noexcept;
    void take_marker_reply(const InFlight& marker, ReplyPtr reply) noexcept;
    void append_marker() noexcept;
    void queue_command(const std::string& command, InFlight entry) noexcept;
    // Why hiredis gave up on the context (still alive while it runs the callbacks).
    std::string lost_reason() const;

    // hiredis's event hooks and callbacks.
    static void hook_add_read(void* data);
    static void hook_del_read(void* data);
    static void hook_add_write(void* data);
    static void hook_del_write(void* data);
    static void hook_cleanup(void* data);
    static void on_connect(const redisAsyncContext* context, int status);
    static void on_reply(redisAsyncContext* context, void* reply, void* data);
    static void on_context_freed(void* data);

    void want_read() noexcept;
    void stop_read() noexcept;
    void want_write() noexcept;
    void stop_write() noexcept;
    // Runs a registration with the loop from inside hiredis: a failure is
    // kept for after_hiredis(), since hiredis's frames cannot unwind.
    template <typename Registration>
    void guarded(Registration&& registration) noexcept;

    // A loop callback that runs `handler` while the connection lives, and
    // does nothing once it is gone.
    LoopCallback while_alive(void (AsyncConnection::*handler)() noexcept);
    void on_readable() noexcept;
    void on_writable() noexcept;
    void flush() noexcept;
    void after_hiredis() noexcept;
    void arm_timer() noexcept;
    void on_timer() noexcept;
    // How long the server may stay silent while commands wait, and until when.
    std::chrono::milliseconds hung_after() const noexcept;
    std::optional<Clock::time_point> hung_at() const noexcept;
    // Handles what the socket already holds before a deadline is called.
    void catch_up() noexcept;

    const Settings settings_;
    redisAsyncContext* context_ = nullptr;
    const redisReader* gated_reader_ = nullptr;  // until hiredis frees the context
    int fd_ = -1;
    bool connected_ = false;
    std::optional<Clock::time_point> connect_deadline_;
    std::deque<InFlight> in_flight_;
    std::vector<Held> held_;
    std::size_t calls_in_flight_ = 0;
    // Commands whose reply has not begun to arrive: what the gate admits.
    std::size_t unanswered_ = 0;
    // Commands queued since the last marker.
    std::size_t unmarked_ = 0;
    std::uint64_t markers_sent_ = 0;
    // Commands at the back of in_flight_ not yet handed to a write.
    std::size_t unwritten_ = 0;
    // The last sign of life: a reply, or a write to an idle connection.
    Clock::time_point progress_ = Clock::now();
    std::optional<CommandFailure> failure_;
    bool breaker_told_ = false;
    std::unique_ptr<LoopTimer> timer_;
    Clock::time_point timer_due_;  // when timer_ fires
    std::unique_ptr<LoopTask> flush_;
    bool reading_ = false;          // the loop watches the socket for reading
    bool writing_ = false;          // ... and for writing
    bool in_write_ = false;         // inside hiredis's write handler
    bool flush_scheduled_ = false;  // flush_ runs soon
    std::optional<std::string> loop_error_;
};

}  // namespace vorn
