/*
 * Runs an asynchronous client's commands on one event loop. Each public call first checks the
 * closing and fork state, is counted by Tracked so close() can wait for it, and starts as a
 * TypedCall. connection_for_call places a call on a pooled connection; when none has room it waits
 * in waiting_ under a queue timer until a connection reports room. eval_script wraps each EVALSHA
 * in Reload, which on NOSCRIPT loads the script once per digest and sends every waiting call
 * again. Each deferred callback first checks the weak lifetime_, so none touches a client already
 * destroyed.
 */
#include "async/async_client.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "async/async_call.h"
#include "client/command_replies.h"
#include "client/command_text.h"
#include "client/connect_sequence.h"
#include "client/eval_reply.h"
#include "client/evalsha_command.h"
#include "client/hashed_key.h"
#include "hash/sha1.h"

namespace vorn {

namespace {

// Messages that AsyncCall puts on a broken or late connection's failure for each kind of command.
const char* const ping_network_error = "Redis command failed (Network error?)";
const char* const load_network_error = "Redis SCRIPT LOAD command failed (Network error?)";
const char* const evalsha_network_error = "Redis EVALSHA command failed (Network error?)";

CommandFailure client_closed() { return CommandFailure(FailureKind::reply, "Client is closed"); }

// The call must be owned by a shared pointer, since start() reaches shared_from_this; once start
// returns, the call lives on only where a connection, the waiting queue or the pause map took a
// copy.
template <typename Result>
void start_call(AsyncClient& client, std::string command, const char* network_error,
                Result (*decode)(const redisReply&),
                std::unique_ptr<Completion<Result>> completion) {
    std::make_shared<TypedCall<Result>>(client, std::move(command), network_error, decode,
                                        std::move(completion))
        ->start();
}

}  // namespace

// Counts a public call as under way until its completion is done with, so
// that close() can wait for it.
template <typename Result>
class Tracked final : public Completion<Result> {
public:
    Tracked(AsyncClient& client, std::unique_ptr<Completion<Result>> inner)
        : client_(client), lifetime_(client.lifetime_), inner_(std::move(inner)) {
        // Counted here and uncounted in the destructor, so a completion that is dropped without
        // ever being used still ends its count.
        ++client_.calls_under_way_;
    }
    ~Tracked() override {
        // The completion can outlive the client, whose destructor resets lifetime_ first; then
        // client_ is not touched at all.
        if (!lifetime_.expired()) {
            client_.call_finished();
        }
    }

    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    Tracked(Tracked&&) = delete;
    Tracked& operator=(Tracked&&) = delete;

    void succeed(Result result) noexcept override { inner_->succeed(std::move(result)); }
    void fail(const CommandFailure& failure) noexcept override { inner_->fail(failure); }
    bool abandoned() const noexcept override { return inner_->abandoned(); }

private:
    AsyncClient& client_;
    std::weak_ptr<char> lifetime_;
    std::unique_ptr<Completion<Result>> inner_;
};

// eval_script's answer to NOSCRIPT: load the script from its text, then run
// it by the caller's digest again. Calls that meet NOSCRIPT for a script
// already being loaded wait for that load, so a flushed cache costs one load
// (and one record) however many calls were in flight. Each step is started
// from the loop, never from inside the completion that asks for it.
struct ReloadScript {
    std::string sha;
    std::shared_ptr<const std::string> content;
    std::vector<std::string> hashed_keys;
    std::vector<long long> args;
    std::unique_ptr<Completion<EvalResult>> completion;
    // How many times the client had loaded the script again when this call
    // was sent.
    std::uint64_t reloads_seen = 0;

    // What each EVALSHA of this call sends: the keys hashed already.
    ScriptCall call() const { return {sha, hashed_keys, args}; }
};

// The completion of each EVALSHA that eval_script sends: a success goes straight to the caller,
// and a NOSCRIPT leads either to a plain resend or to a load of the script.
class AsyncClient::Reload final : public Completion<EvalResult> {
public:
    using Script = ReloadScript;
    using Waiting = std::vector<std::shared_ptr<Script>>;

    Reload(AsyncClient& client, std::shared_ptr<Script> script)
        : client_(client), script_(std::move(script)) {}

    void succeed(EvalResult result) noexcept override {
        if (script_->completion) {
            script_->completion->succeed(std::move(result));
        }
    }

    void fail(const CommandFailure& failure) noexcept override {
        if (!script_->completion) {
            return;
        }
        // A failure other than NOSCRIPT, or one for a caller that has given up, is final.
        if (failure.code() != ErrorCode::noscript || script_->completion->abandoned()) {
            script_->completion->fail(failure);
            return;
        }
        // A call sent with reloads_seen 0, whose NOSCRIPT arrives after another call's load has
        // raised reloads_done to 1, is only sent again (now with 1) and starts no second load.
        const std::uint64_t reloads = client_.scripts_[script_->sha].reloads_done;
        if (reloads > script_->reloads_seen) {
            // Loaded again since this call went out (its NOSCRIPT was on the
            // way meanwhile): only run it again.
            script_->reloads_seen = reloads;
            later(client_, {script_}, [](AsyncClient& client, const Waiting& again) {
                const std::shared_ptr<Script>& script = again.front();
                // Wrapped in a new Reload for the same script, so a further NOSCRIPT goes through
                // this same check.
                client.send_eval_sha(script->call(), std::make_unique<Reload>(client, script));
            });
            return;
        }
        // Per digest, the first call to arrive starts the load and later ones only join the list:
        // with three calls, sizes 2 and 3 return here.
        Waiting& waiting = client_.reloading_[script_->sha];
        waiting.push_back(script_);
        if (waiting.size() > 1) {
            return;
        }
        client_.records_.write(spdlog::level::warn, "NOSCRIPT received, re-loading script...");
        later(client_, {script_}, [](AsyncClient& client, const Waiting& first) {
            const std::shared_ptr<Script>& script = first.front();
            client.send_load(*script->content, std::make_unique<ThenRun>(client, script->sha));
        });
    }

    // True once the caller's completion has been taken by a rerun or failed by drop_calls.
    bool abandoned() const noexcept override {
        return !script_->completion || script_->completion->abandoned();
    }

private:
    // After the load, every call that waited for it runs again; a failed
    // load is their failure.
    class ThenRun final : public Completion<std::string> {
    public:
        ThenRun(AsyncClient& client, std::string sha) : client_(client), sha_(std::move(sha)) {}

        void succeed(std::string) noexcept override {
            // Raised before the resends, so a NOSCRIPT still on its way for a call sent earlier is
            // seen as already loaded. Each waiting call is sent with the caller's completion
            // itself, not a Reload, so a second NOSCRIPT reaches the caller as a failure.
            ++client_.scripts_[sha_].reloads_done;
            later(client_, waiting(), [](AsyncClient& client, const Waiting& scripts) {
                for (const std::shared_ptr<Script>& script : scripts) {
                    client.send_eval_sha(script->call(), std::move(script->completion));
                }
            });
        }
        void fail(const CommandFailure& failure) noexcept override {
            // A failed load fails every call waiting for it, and removes the digest's list so the
            // next NOSCRIPT starts a fresh load.
            for (const std::shared_ptr<Script>& script : waiting()) {
                if (script->completion) {
                    script->completion->fail(failure);
                }
            }
        }
        // The load is always carried through, whichever callers are still waiting for it.
        bool abandoned() const noexcept override { return false; }

    private:
        Waiting waiting() {
            // Extracting clears the digest's entry; it is empty when drop_calls has already taken
            // every waiting list.
            auto found = client_.reloading_.extract(sha_);
            return found.empty() ? Waiting{} : std::move(found.mapped());
        }

        AsyncClient& client_;
        const std::string sha_;
    };

    template <typename Step>
    static void later(AsyncClient& client, Waiting scripts, Step step) noexcept {
        std::weak_ptr<char> lifetime = client.lifetime_;
        try {
            client.loop_->call_soon([&client, lifetime, scripts, step] {
                if (lifetime.expired()) {
                    for (const std::shared_ptr<Script>& script : scripts) {
                        if (script->completion) {
                            script->completion->fail(client_closed());
                        }
                    }
                    return;
                }
                step(client, scripts);
            });
        } catch (const std::exception& error) {
            for (const std::shared_ptr<Script>& script : scripts) {
                script->completion->fail(CommandFailure(FailureKind::reply, error.what()));
            }
        }
    }

    AsyncClient& client_;
    std::shared_ptr<Script> script_;
};

// Slots start empty and are opened on demand by connection_for_call. The fork handler only sets a
// flag; the next call, close or destruction forgets the parent's connections. The send_waiting_
// task is made once here and scheduled by room_opened.
AsyncClient::AsyncClient(const ClientOptions& options, std::unique_ptr<EventLoop> loop)
    : options_(validated(options)),
      records_(options_.logger),
      loop_(std::move(loop)),
      tls_(options_.tls.enabled ? std::make_unique<TlsContext>(options_.tls, options_.host)
                                : nullptr),
      breaker_(options_.breaker),
      slots_(options_.pool_size),
      fork_handler_([this] { inherited_.store(true, std::memory_order_relaxed); }) {
    std::weak_ptr<char> lifetime = lifetime_;
    send_waiting_ = loop_->task([this, lifetime] {
        if (!lifetime.expired()) {
            send_waiting();
        }
    });
}

AsyncClient::~AsyncClient() {
    // The order matters: lifetime_ is reset first so deferred callbacks and Tracked destructors
    // leave the client alone; destroying_ makes each call's failure a drop with no retry and stops
    // call_finished from closing again. The close waiters are then completed directly.
    if (inherited()) {
        forget_parent_connections();
    }
    lifetime_.reset();
    destroying_ = true;
    closing_ = true;
    drop_calls(client_closed());
    for (auto& waiter : close_waiters_) {
        waiter->succeed(Done{});
    }
}

template <typename Result>
std::unique_ptr<Completion<Result>> AsyncClient::tracked(
    std::unique_ptr<Completion<Result>> completion) {
    return std::make_unique<Tracked<Result>>(*this, std::move(completion));
}

template <typename Result>
bool AsyncClient::accepts(Completion<Result>& completion) {
    // Refused calls fail at once and are never counted, so they cannot hold up close().
    if (inherited()) {
        forget_parent_connections();
    }
    if (closing_) {
        completion.fail(client_closed());
        return false;
    }
    return true;
}

void AsyncClient::ping(std::unique_ptr<Completion<std::string>> completion) {
    if (!accepts(*completion)) {
        return;
    }
    records_.write(spdlog::level::debug, "Executing PING command");
    start_call<std::string>(*this, format_command({"PING"}), ping_network_error,
                            &decode_checked_ping_reply, tracked(std::move(completion)));
}

void AsyncClient::load_script(const std::string& script_content,
                              std::unique_ptr<Completion<std::string>> completion) {
    if (!accepts(*completion)) {
        return;
    }
    send_load(script_content, tracked(std::move(completion)));
}

void AsyncClient::eval_sha(const ScriptCall& call,
                           std::unique_ptr<Completion<EvalResult>> completion) {
    if (!accepts(*completion)) {
        return;
    }
    send_eval_sha(call, tracked(std::move(completion)));
}

void AsyncClient::eval_script(const ScriptCall& call,
                              std::unique_ptr<Completion<EvalResult>> completion) {
    if (!accepts(*completion)) {
        return;
    }
    // Kept until the call ends: a lost script is loaded from this text and
    // the call sent again. A text shown to be its digest's is shared by every
    // call of that digest; any other is this call's own.
    std::string sha(call.sha);
    KnownScript& known = scripts_[sha];
    std::shared_ptr<const std::string> text = known.text;
    if (!text) {
        text = std::make_shared<const std::string>(call.text);
        // The text is cached for the digest only if it hashes to it, so a mismatched text given
        // once is never used to reload the script for other calls. The keys are hashed once here
        // and reused on every resend.
        if (is_sha1_of(sha, *text)) {
            known.text = text;
        }
    }
    auto script = std::make_shared<Reload::Script>(Reload::Script{
        std::move(sha), std::move(text), hashed_keys(call.key_prefix, call.keys), call.args,
        tracked(std::move(completion)), known.reloads_done});
    send_eval_sha(script->call(), std::make_unique<Reload>(*this, script));
}

void AsyncClient::send_load(const std::string& script_content,
                            std::unique_ptr<Completion<std::string>> completion) {
    records_.write(spdlog::level::debug, "load_script: content_len={}", script_content.size());
    // Explicit lengths: the whole script reaches the server, NUL bytes included.
    const char* const argv[] = {"SCRIPT", "LOAD", script_content.data()};
    // 6 and 4 are the lengths of "SCRIPT" and "LOAD".
    const std::size_t lengths[] = {6, 4, script_content.size()};
    start_call<std::string>(*this, format_command(3, argv, lengths), load_network_error,
                            &decode_load_reply, std::move(completion));
}

void AsyncClient::send_eval_sha(const ScriptCall& call,
                                std::unique_ptr<Completion<EvalResult>> completion) {
    // Only counts and the digest: keys and arguments may identify users.
    records_.write(spdlog::level::debug, "eval_sha: keys={}, args={}, sha={}", call.keys.size(),
                   call.args.size(), call.sha);
    const EvalshaCommand command(call.sha, call.keys, call.args);
    start_call<EvalResult>(*this, format_command(command.argc(), command.argv(), command.lengths()),
                           evalsha_network_error, &decode_eval_reply, std::move(completion));
}

void AsyncClient::close(std::unique_ptr<Completion<Done>> completion) {
    if (inherited()) {
        forget_parent_connections();
    }
    // Several close() calls may wait together; once closed, later ones succeed at once.
    if (closed_) {
        completion->succeed(Done{});
        return;
    }
    closing_ = true;
    close_waiters_.push_back(std::move(completion));
    if (calls_under_way_ == 0) {
        finish_closing();
        return;
    }
    // A single grace timer serves every waiter.
    if (close_timer_) {
        return;
    }
    // A hung server (with no reply timeout) must not hold close() for ever.
    const auto grace = std::chrono::milliseconds(std::max(options_.reply_timeout_ms, 1000));
    std::weak_ptr<char> lifetime = lifetime_;
    try {
        close_timer_ = loop_->call_later(grace, [this, lifetime] {
            if (!lifetime.expired() && !closed_) {
                // Dropping ends the calls; as their Tracked completions are destroyed the count
                // reaches zero and finish_closing runs.
                drop_calls(client_closed());
            }
        });
    } catch (const std::exception&) {
        drop_calls(client_closed());
    }
}

void AsyncClient::drop_calls(const CommandFailure& failure) noexcept {
    // dropping_ turns each failure that the dropped connections report into a drop with no retry.
    // It is saved and restored because forget_parent_connections calls this while already
    // dropping. Each container is moved out before it is walked, so callbacks that add to it do
    // not change the loop in progress.
    const bool was_dropping = dropping_;
    dropping_ = true;
    auto pausing = std::move(pausing_);
    pausing_.clear();
    for (auto& [_, paused] : pausing) {
        // The pause's timer handle is released before its call is dropped.
        paused.second.reset();
        paused.first->drop(failure);
    }
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (Waiting& call : waiting) {
        call.call->drop(failure);
    }
    // Calls waiting for a script to be loaded again.
    auto reloading = std::move(reloading_);
    reloading_.clear();
    for (auto& [_, scripts] : reloading) {
        for (const std::shared_ptr<ReloadScript>& script : scripts) {
            if (script->completion) {
                script->completion->fail(failure);
                script->completion.reset();
            }
        }
    }
    // Each connection fails what it carries with "Client is closed".
    for (std::shared_ptr<AsyncConnection>& slot : slots_) {
        slot.reset();
    }
    dropping_ = was_dropping;
}

void AsyncClient::call_finished() noexcept {
    --calls_under_way_;
    // The destructor completes its own waiters, so a call finishing during destruction does not
    // start a close.
    if (closing_ && calls_under_way_ == 0 && !destroying_) {
        finish_closing();
    }
}

void AsyncClient::finish_closing() noexcept {
    // From the loop: the last call may finish inside a connection's callback.
    std::weak_ptr<char> lifetime = lifetime_;
    try {
        loop_->call_soon([this, lifetime] {
            if (lifetime.expired() || closed_) {
                return;
            }
            closed_ = true;
            // Clearing the slots releases every connection once nothing is under way.
            slots_.clear();
            auto waiters = std::move(close_waiters_);
            for (auto& waiter : waiters) {
                waiter->succeed(Done{});
            }
        });
    } catch (const std::exception& error) {
        // Without a loop task the close cannot finish, so the waiters fail with the error's text.
        for (auto& waiter : close_waiters_) {
            waiter->fail(CommandFailure(FailureKind::reply, error.what()));
        }
        close_waiters_.clear();
    }
}

AsyncConnection* AsyncClient::connection_for_call() {
    // Preference order: the first usable idle connection; otherwise a new connection in the first
    // empty or unusable slot; otherwise the least busy connection still under max_in_flight;
    // otherwise none, and the call waits. With two slots, one busy and one empty, the empty one is
    // opened even if the busy one has room.
    AsyncConnection* least_busy = nullptr;
    std::shared_ptr<AsyncConnection>* empty_slot = nullptr;
    for (std::shared_ptr<AsyncConnection>& slot : slots_) {
        if (!slot || !slot->usable()) {
            if (empty_slot == nullptr) {
                empty_slot = &slot;
            }
            continue;
        }
        if (slot->in_flight() == 0) {
            return slot.get();
        }
        if (least_busy == nullptr || slot->in_flight() < least_busy->in_flight()) {
            least_busy = slot.get();
        }
    }
    if (empty_slot != nullptr) {
        std::weak_ptr<char> lifetime = lifetime_;
        *empty_slot = AsyncConnection::open(
            {options_, tls_.get(), *loop_, breaker_, [this, lifetime] {
                 if (!lifetime.expired()) {
                     room_opened();
                 }
             }});
        return empty_slot->get();
    }
    if (least_busy != nullptr && least_busy->in_flight() < options_.max_in_flight) {
        return least_busy;
    }
    return nullptr;
}

void AsyncClient::send(std::shared_ptr<AsyncCall> call) noexcept {
    try {
        // While any call waits, a new one queues behind it, so calls are sent in the order they
        // arrived.
        AsyncConnection* connection = waiting_.empty() ? connection_for_call() : nullptr;
        if (connection != nullptr) {
            connection->send(call->command(), call);
            return;
        }
        waiting_.push_back({call, Clock::now()});
    } catch (const std::exception& error) {
        // No connection object could be made (memory): nothing reached the server.
        call->drop(CommandFailure(FailureKind::reply, error.what()));
        return;
    }
    arm_queue_timer();
}

void AsyncClient::room_opened() noexcept {
    // At most one send_waiting is scheduled at a time, however many connections report room.
    if (waiting_.empty() || send_waiting_scheduled_ || !send_waiting_) {
        return;
    }
    // From the loop: room opens inside a connection's callbacks.
    try {
        send_waiting_->schedule();
        send_waiting_scheduled_ = true;
    } catch (const std::exception& error) {
        drop_calls(CommandFailure(FailureKind::reply, error.what()));
    }
}

void AsyncClient::send_waiting() noexcept {
    send_waiting_scheduled_ = false;
    while (!waiting_.empty()) {
        AsyncConnection* connection = nullptr;
        try {
            connection = connection_for_call();
        } catch (const std::exception& error) {
            drop_calls(CommandFailure(FailureKind::reply, error.what()));
            return;
        }
        // No room left: the rest keep waiting under the queue timer.
        if (connection == nullptr) {
            return;
        }
        const std::shared_ptr<AsyncCall> call = std::move(waiting_.front().call);
        waiting_.pop_front();
        connection->send(call->command(), call);
    }
}

void AsyncClient::arm_queue_timer() noexcept {
    // One timer at a time, always for the oldest waiting call; a queue timeout of zero or less
    // turns expiry off.
    if (queue_timer_ || waiting_.empty() || options_.queue_timeout_ms <= 0) {
        return;
    }
    const Clock::time_point due =
        waiting_.front().since + std::chrono::milliseconds(options_.queue_timeout_ms);
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(Clock::duration::zero(), due - Clock::now()));
    std::weak_ptr<char> lifetime = lifetime_;
    try {
        queue_timer_ =
            loop_->call_later(delay + std::chrono::microseconds(1), [this, lifetime] {
                if (!lifetime.expired()) {
                    queue_timer_.reset();
                    expire_waiting();
                }
            });
    } catch (const std::exception& error) {
        drop_calls(CommandFailure(FailureKind::reply, error.what()));
    }
}

void AsyncClient::expire_waiting() noexcept {
    const Clock::time_point now = Clock::now();
    const auto limit = std::chrono::milliseconds(options_.queue_timeout_ms);
    // Calls expire in the order they arrived, and the timer is armed again for the next one still
    // waiting.
    while (!waiting_.empty() && now - waiting_.front().since >= limit) {
        const std::shared_ptr<AsyncCall> call = std::move(waiting_.front().call);
        waiting_.pop_front();
        call->expire("no connection had room for it within " +
                     std::to_string(options_.queue_timeout_ms) + " ms");
    }
    arm_queue_timer();
}

void AsyncClient::pause_then_retry(std::shared_ptr<AsyncCall> call, int pause_ms) {
    // The raw pointer is only a key; the map's shared pointer keeps the call alive during the
    // pause, and the timer looks it up so a call already taken by drop_calls is not retried.
    AsyncCall* key = call.get();
    std::weak_ptr<char> lifetime = lifetime_;
    try {
        auto timer = loop_->call_later(std::chrono::milliseconds(pause_ms), [this, key, lifetime] {
            if (lifetime.expired()) {
                return;
            }
            // Taken out first: the timer is not needed once it has fired.
            auto paused = pausing_.extract(key);
            if (!paused.empty()) {
                paused.mapped().first->retry();
            }
        });
        pausing_.emplace(key, std::make_pair(std::move(call), std::move(timer)));
    } catch (const std::exception& error) {
        // Without a timer no retry can happen, so the call is dropped.
        call->drop(CommandFailure(FailureKind::reply, error.what()));
    }
}

void AsyncClient::forget_parent_connections() noexcept {
    // The parent's calls end quietly here: one record for them all.
    const bool was_dropping = dropping_;
    dropping_ = true;
    // Counts every call being dropped, including each in flight on the connections, for the single
    // record.
    std::size_t dropped = pausing_.size() + waiting_.size();
    for (std::shared_ptr<AsyncConnection>& slot : slots_) {
        if (slot) {
            dropped += slot->in_flight();
            // Each connection is abandoned before it is released, as the process shares it with
            // its parent.
            slot->abandon();
        }
        slot.reset();
    }
    drop_calls(connect_failure(FailureKind::unreachable,
                               "the call was started by the parent process before fork()"));
    dropping_ = was_dropping;
    if (dropped > 0) {
        records_.write(spdlog::level::warn,
                       "Dropped {} calls that the parent process started before fork()", dropped);
    }
    // Cleared only at the end, so the calls dropped above do not trigger this work again.
    inherited_.store(false, std::memory_order_relaxed);
}

}  // namespace vorn
