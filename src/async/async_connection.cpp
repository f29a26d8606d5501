#include "async/async_connection.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include <poll.h>

#include <openssl/err.h>

#include "client/command_text.h"
#include "client/connect_sequence.h"
#include "client/hiredis_handles.h"
#include "client/reply_nesting.h"

namespace vorn {

namespace {

AsyncConnection& connection_of(void* data) { return *static_cast<AsyncConnection*>(data); }

CommandFailure client_closed() {
    // Not the server's doing: handed to the caller as it is, like an error reply.
    return CommandFailure(FailureKind::reply, "Client is closed");
}

CommandFailure out_of_step(const std::string& what) {
    // The server may have run the commands: as after a lost connection.
    return connect_failure(FailureKind::unreachable, "the server sent " + what);
}

bool is_marker_answer(const redisReply& reply, const std::string& marker) {
    return (reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS) &&
           std::string_view(reply.str, reply.len) == marker;
}

}  // namespace

// A log-in command: the server refusing it fails the connection, and so every
// command queued behind it, naming the step.
class AsyncConnection::SetUpStep final : public AsyncConnection::Waiter {
public:
    SetUpStep(AsyncConnection& connection, SetUpCommand command)
        : connection_(connection), command_(std::move(command)) {}

    void on_reply(const redisReply& reply) noexcept override {
        if (reply.type == REDIS_REPLY_ERROR) {
            connection_.fail(set_up_refused(command_, reply));
        }
    }
    // The connection failed: the commands behind this one hear of it.
    void on_failure(const CommandFailure&) noexcept override {}

private:
    // Its waiters never outlive the connection: it fails them all before it goes.
    AsyncConnection& connection_;
    SetUpCommand command_;  // without its arguments: the password stays out
};

std::shared_ptr<AsyncConnection> AsyncConnection::open(const Settings& settings) {
    auto connection = std::make_shared<AsyncConnection>(Token{}, settings);
    connection->start();
    return connection;
}

AsyncConnection::AsyncConnection(Token, const Settings& settings) : settings_(settings) {}

AsyncConnection::~AsyncConnection() { fail(client_closed()); }

void AsyncConnection::start() {
    const ClientOptions& options = settings_.options;
    redisOptions connect_options{};
    if (options.unix_socket.empty()) {
        REDIS_OPTIONS_SET_TCP(&connect_options, options.host.c_str(), options.port);
    } else {
        REDIS_OPTIONS_SET_UNIX(&connect_options, options.unix_socket.c_str());
    }
    // The deadlines are this class's own, on the loop's timers.
    context_ = redisAsyncConnectWithOptions(&connect_options);
    if (context_ == nullptr) {
        failure_ = connect_failure(FailureKind::unreachable, "Allocation failure");
        return;
    }
    if (context_->err != 0) {
        // Refused at once (a missing socket path, a name that does not
        // resolve); no hook is set yet, so the free touches nothing else.
        failure_ = connect_failure(FailureKind::unreachable, context_->errstr);
        redisAsyncFree(context_);
        context_ = nullptr;
        return;
    }
    fd_ = context_->c.fd;
    // Replies wait for their marker's, so they are this class's to free.
    context_->c.flags |= REDIS_NO_AUTO_FREE_REPLIES;
    context_->data = this;
    context_->dataCleanup = &AsyncConnection::on_context_freed;
    context_->ev.data = this;
    context_->ev.addRead = &AsyncConnection::hook_add_read;
    context_->ev.delRead = &AsyncConnection::hook_del_read;
    context_->ev.addWrite = &AsyncConnection::hook_add_write;
    context_->ev.delWrite = &AsyncConnection::hook_del_write;
    context_->ev.cleanup = &AsyncConnection::hook_cleanup;
    if (options.connect_timeout_ms > 0) {
        connect_deadline_ = Clock::now() + std::chrono::milliseconds(options.connect_timeout_ms);
    }
    std::weak_ptr<AsyncConnection> weak = weak_from_this();
    try {
        flush_ = settings_.loop.task([weak] {
            if (auto self = weak.lock()) {
                self->flush();
            }
        });
    } catch (const std::exception& error) {
        loop_error_ = error.what();
    }
    // Watches for the connect to complete (hiredis asks for writability).
    redisAsyncSetConnectCallback(context_, &AsyncConnection::on_connect);
    // Non-blocking: the handshake goes on inside the first reads and writes.
    if (settings_.tls != nullptr && !settings_.tls->handshake(context_->c)) {
        fail(connect_failure(FailureKind::unreachable,
                             std::string("TLS handshake failed: ") + context_->c.errstr));
        return;
    }
    limit_reply_nesting(*context_->c.reader);
    gate_replies(*context_->c.reader, *this);
    gated_reader_ = context_->c.reader;
    for (const SetUpCommand& command : set_up_commands(options)) {
        send(format_command(command.args),
             std::make_shared<SetUpStep>(*this,
                                         SetUpCommand{{}, command.step, command.refused}));
    }
    // Before any caller's command: a greeting meets this marker, and a server
    // that wants a log-in refuses a PING plainly (a long first command would
    // get a protocol error and a closed connection instead).
    append_marker();
    after_hiredis();
}

void AsyncConnection::send(const std::string& command, std::shared_ptr<Waiter> waiter) {
    if (!usable()) {
        if (!failure_) {
            failure_ = client_closed();
        }
        fail_waiter(*waiter);
        return;
    }
    ++calls_in_flight_;
    ++unmarked_;
    queue_command(command, {std::move(waiter), {}});
    after_hiredis();
}

void AsyncConnection::queue_command(const std::string& command, InFlight entry) noexcept {
    std::shared_ptr<Waiter> waiter = entry.waiter;
    try {
        in_flight_.push_back(std::move(entry));
    } catch (const std::exception&) {
        if (waiter) {
            --calls_in_flight_;
            waiter->on_failure(CommandFailure(FailureKind::reply, "out of memory"));
        }
        return;
    }
    if (redisAsyncFormattedCommand(context_, &AsyncConnection::on_reply, this, command.data(),
                                   command.size()) != REDIS_OK) {
        in_flight_.pop_back();
        if (waiter) {
            --calls_in_flight_;
            waiter->on_failure(
                connect_failure(FailureKind::unreachable, "the connection is closing"));
        }
        return;
    }
    ++unanswered_;
    ++unwritten_;
}

void AsyncConnection::append_marker() noexcept {
    if (!usable()) {
        return;
    }
    try {
        std::string marker = std::to_string(++markers_sent_);
        const std::string command = format_command({"PING", marker});
        unmarked_ = 0;
        queue_command(command, {nullptr, std::move(marker)});
    } catch (const std::exception& error) {
        fail(CommandFailure(FailureKind::reply, error.what()));
    }
}

bool AsyncConnection::admit_reply(int type) noexcept {
    if (type == REDIS_REPLY_PUSH) {
        // The connection speaks RESP2: nothing asked for a push.
        note_failure(out_of_step("a push message nobody asked for"));
        return false;
    }
    if (unanswered_ == 0) {
        note_failure(out_of_step("a reply nobody asked for"));
        return false;
    }
    --unanswered_;
    return true;
}

void AsyncConnection::abandon() noexcept {
    if (context_ == nullptr) {
        return;
    }
    // No hook: the loop's registrations of this socket are shared with the
    // parent (one epoll instance), so removing them here would remove its own.
    context_->ev = {};
    reading_ = writing_ = false;
    fail(connect_failure(FailureKind::unreachable,
                         "the connection was opened by the parent process before fork()"));
}

void AsyncConnection::fail(const CommandFailure& failure) noexcept {
    note_failure(failure);
    timer_.reset();
    fail_held();
    if (context_ != nullptr) {
        // Runs every waiting callback with no reply, then on_context_freed.
        redisAsyncFree(context_);
    }
}

void AsyncConnection::note_failure(const CommandFailure& failure) noexcept {
    if (!failure_) {
        failure_ = failure;
    }
}

void AsyncConnection::fail_waiter(Waiter& waiter) noexcept {
    // One failed connection is one failure to the breaker, however many
    // calls it carried.
    if (!breaker_told_ && is_connection_failure(failure_->kind())) {
        breaker_told_ = true;
        // Silent since its last reply (or the write that made it busy).
        settings_.breaker.failed(failure_->kind(), false, progress_);
    }
    waiter.on_failure(*failure_);
}

void AsyncConnection::fail_held() noexcept {
    if (held_.empty()) {
        return;
    }
    if (!failure_) {
        failure_ = connect_failure(FailureKind::unreachable, lost_reason());
    }
    const std::vector<Held> held = std::move(held_);
    held_.clear();
    for (const Held& entry : held) {
        fail_waiter(*entry.waiter);
    }
}

void AsyncConnection::take_reply(redisReply* reply) noexcept {
    ReplyPtr owned(reply);
    if (in_flight_.empty()) {
        return;
    }
    InFlight entry = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (!owned) {
        fail_held();
        if (entry.waiter) {
            if (!failure_) {
                failure_ = connect_failure(FailureKind::unreachable, lost_reason());
            }
            --calls_in_flight_;
            fail_waiter(*entry.waiter);
            settings_.on_room();
        }
        return;
    }
    progress_ = Clock::now();
    unwritten_ = std::min(unwritten_, in_flight_.size());
    if (!entry.waiter) {
        take_marker_reply(entry, std::move(owned));
        return;
    }
    --calls_in_flight_;
    try {
        held_.push_back({std::move(entry.waiter), std::move(owned)});
    } catch (const std::exception& error) {
        fail(CommandFailure(FailureKind::reply, error.what()));
    }
    settings_.on_room();
}

void AsyncConnection::take_marker_reply(const InFlight& marker, ReplyPtr reply) noexcept {
    const bool in_step = is_marker_answer(*reply, marker.marker);
    // Before the first marker come only the log-in steps, which hand nothing
    // to a caller: their own refusal says more than the marker's.
    if (in_step || marker.marker == "1") {
        const std::vector<Held> held = std::move(held_);
        held_.clear();
        for (const Held& entry : held) {
            if (failure_) {
                fail_waiter(*entry.waiter);
            } else {
                entry.waiter->on_reply(*entry.reply);
            }
        }
    }
    if (in_step) {
        return;
    }
    // Refused (a log-in wanted, no right to PING): the server's own words;
    // anything else means the replies before it are not those of the commands.
    fail(reply->type == REDIS_REPLY_ERROR
             ? set_up_refused({{}, "PING", FailureKind::configuration}, *reply)
             : out_of_step("replies out of step with the commands"));
}

std::string AsyncConnection::lost_reason() const {
    if (context_ == nullptr) {
        return "Server closed the connection";
    }
    // The handshake runs inside the first reads and writes, where hiredis
    // only sees an I/O error; OpenSSL's queue of this thread says why (hiredis
    // clears it before each read and write).
    const unsigned long tls_error = settings_.tls != nullptr ? ERR_peek_last_error() : 0;
    if (tls_error != 0) {
        const char* reason = ERR_reason_error_string(tls_error);
        std::string text =
            std::string("TLS failed: ") + (reason != nullptr ? reason : "unknown error");
        // Read once: a later failure must not be explained by this one.
        ERR_clear_error();
        return text;
    }
    return context_->c.errstr[0] != '\0' ? context_->c.errstr : "Server closed the connection";
}

void AsyncConnection::hook_add_read(void* data) { connection_of(data).want_read(); }
void AsyncConnection::hook_del_read(void* data) { connection_of(data).stop_read(); }
void AsyncConnection::hook_add_write(void* data) { connection_of(data).want_write(); }
void AsyncConnection::hook_del_write(void* data) { connection_of(data).stop_write(); }

void AsyncConnection::hook_cleanup(void* data) {
    AsyncConnection& connection = connection_of(data);
    connection.stop_read();
    connection.stop_write();
}

void AsyncConnection::on_connect(const redisAsyncContext* context, int status) {
    AsyncConnection& connection = connection_of(context->data);
    if (status == REDIS_OK) {
        connection.connected_ = true;
    } else if (!connection.failure_) {
        // hiredis frees the context next, failing what waits behind the connect.
        connection.failure_ = connect_failure(FailureKind::unreachable, context->errstr);
    }
}

void AsyncConnection::on_reply(redisAsyncContext*, void* reply, void* data) {
    connection_of(data).take_reply(static_cast<redisReply*>(reply));
}

void AsyncConnection::on_context_freed(void* data) {
    AsyncConnection& connection = connection_of(data);
    if (connection.gated_reader_ != nullptr) {
        ungate_replies(*connection.gated_reader_);
        connection.gated_reader_ = nullptr;
    }
    connection.context_ = nullptr;
    connection.timer_.reset();
    if (!connection.failure_) {
        connection.failure_ =
            connect_failure(FailureKind::unreachable, "Server closed the connection");
    }
    connection.fail_held();
    connection.settings_.on_room();
}

template <typename Registration>
void AsyncConnection::guarded(Registration&& registration) noexcept {
    try {
        registration();
    } catch (const std::exception& error) {
        loop_error_ = error.what();
    }
}

LoopCallback AsyncConnection::while_alive(void (AsyncConnection::*handler)() noexcept) {
    std::weak_ptr<AsyncConnection> weak = weak_from_this();
    return [weak, handler] {
        if (auto self = weak.lock()) {
            ((*self).*handler)();
        }
    };
}

void AsyncConnection::want_read() noexcept {
    if (reading_) {
        return;
    }
    reading_ = true;
    guarded([this] {
        settings_.loop.watch_readable(fd_, while_alive(&AsyncConnection::on_readable));
    });
}

void AsyncConnection::stop_read() noexcept {
    if (reading_) {
        reading_ = false;
        settings_.loop.unwatch_readable(fd_);
    }
}

void AsyncConnection::want_write() noexcept {
    if (writing_) {
        return;
    }
    // Once connected, commands issued during one pass of the loop go out in
    // one write, soon after; only a socket that takes no more (or a connect
    // in progress) needs the loop to watch for writability.
    const bool connected = (context_->c.flags & REDIS_CONNECTED) != 0;
    if (connected && !in_write_ && flush_) {
        if (!flush_scheduled_) {
            flush_scheduled_ = true;
            guarded([this] { flush_->schedule(); });
        }
        return;
    }
    writing_ = true;
    guarded([this] {
        settings_.loop.watch_writable(fd_, while_alive(&AsyncConnection::on_writable));
    });
}

void AsyncConnection::stop_write() noexcept {
    if (writing_) {
        writing_ = false;
        settings_.loop.unwatch_writable(fd_);
    }
}

void AsyncConnection::on_readable() noexcept {
    if (context_ != nullptr) {
        redisAsyncHandleRead(context_);
        after_hiredis();
    }
}

void AsyncConnection::on_writable() noexcept {
    if (context_ != nullptr) {
        in_write_ = true;
        if (unmarked_ > 0) {
            append_marker();
        }
        if (unwritten_ > 0 && unwritten_ == in_flight_.size()) {
            // An idle connection owed nothing: the wait for a reply starts now.
            progress_ = Clock::now();
        }
        unwritten_ = 0;
        redisAsyncHandleWrite(context_);
        in_write_ = false;
        after_hiredis();
    }
}

void AsyncConnection::flush() noexcept {
    flush_scheduled_ = false;
    // While the loop watches for writability, that event writes.
    if (!writing_) {
        on_writable();
    }
}

void AsyncConnection::after_hiredis() noexcept {
    if (loop_error_ && context_ != nullptr) {
        fail(connect_failure(FailureKind::unreachable,
                             "the event loop refused the socket: " + *loop_error_));
        return;
    }
    arm_timer();
}

void AsyncConnection::arm_timer() noexcept {
    if (context_ == nullptr) {
        return;
    }
    std::optional<Clock::time_point> due;
    if (!connected_) {
        due = connect_deadline_;
    }
    const std::optional<Clock::time_point> hung = hung_at();
    if (hung && (!due || *hung < *due)) {
        due = hung;
    }
    // A timer that fires early re-arms itself: only an earlier deadline (the
    // first write after the connect) needs a new one.
    if (!due || (timer_ && timer_due_ <= *due)) {
        return;
    }
    timer_due_ = *due;
    const auto delay = std::max(Clock::duration::zero(), *due - Clock::now());
    std::weak_ptr<AsyncConnection> weak = weak_from_this();
    try {
        timer_ = settings_.loop.call_later(
            std::chrono::duration_cast<std::chrono::microseconds>(delay) +
                std::chrono::microseconds(1),
            [weak] {
                if (auto self = weak.lock()) {
                    self->on_timer();
                }
            });
    } catch (const std::exception& error) {
        // Without a timer nothing would bound the wait: fail now instead.
        fail(connect_failure(FailureKind::unreachable,
                             std::string("the event loop refused a timer: ") + error.what()));
    }
}

void AsyncConnection::on_timer() noexcept {
    timer_.reset();
    if (context_ == nullptr) {
        return;
    }
    const std::optional<Clock::time_point> hung_before = hung_at();
    if ((!connected_ && connect_deadline_ && Clock::now() >= *connect_deadline_) ||
        (hung_before && Clock::now() >= *hung_before)) {
        catch_up();
        if (context_ == nullptr) {
            return;
        }
    }
    const Clock::time_point now = Clock::now();
    if (!connected_ && connect_deadline_ && now >= *connect_deadline_) {
        fail(connect_failure(FailureKind::unreachable, "Connection timed out"));
        return;
    }
    const std::optional<Clock::time_point> hung = hung_at();
    if (hung && now >= *hung) {
        // The reply may still come: this connection can never be trusted to
        // pair replies with commands again.
        const std::string waited = std::to_string(hung_after().count());
        fail(CommandFailure(FailureKind::timeout, "Redis Connection Failed: reply timed out",
                            "no reply within " + waited + " ms"));
        return;
    }
    arm_timer();
}

}  // namespace vorn

namespace vorn {

std::chrono::milliseconds AsyncConnection::hung_after() const noexcept {
    return std::chrono::milliseconds(settings_.options.reply_timeout_ms);
}

std::optional<AsyncConnection::Clock::time_point> AsyncConnection::hung_at() const noexcept {
    // Nothing written yet: the server owes nothing (the connect has its own deadline).
    if (settings_.options.reply_timeout_ms <= 0 || in_flight_.size() <= unwritten_) {
        return std::nullopt;
    }
    return progress_ + hung_after();
}

void AsyncConnection::catch_up() noexcept {
    // The loop may have been busy past a deadline: what the socket holds by
    // now is not the server's fault.
    pollfd descriptor{fd_, POLLIN | POLLOUT, 0};
    if (::poll(&descriptor, 1, 0) <= 0) {
        return;
    }
    const short ended = POLLERR | POLLHUP;
    if (!connected_ && (descriptor.revents & (POLLOUT | ended)) != 0) {
        on_writable();
    }
    if (context_ != nullptr && reading_ && (descriptor.revents & (POLLIN | ended)) != 0) {
        on_readable();
    }
}

}  // namespace vorn
