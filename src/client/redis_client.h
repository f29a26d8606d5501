// RedisClient: a fixed pool of blocking connections to one Redis server and the
// commands that run Lua scripts on it. Owns its options, its idle connections
// and the TLS context; a lent connection is owned by its ConnectionGuard. Safe
// for concurrent callers and for fork(): a child never uses a connection that
// its parent opened. Failures are CommandFailure (a std::runtime_error) with
// the texts below, or std::runtime_error "Client is shutting down"; impossible
// settings are std::invalid_argument.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/circuit_breaker.h"
#include "client/client_options.h"
#include "client/command_replies.h"
#include "client/connection_guard.h"
#include "client/connector.h"
#include "client/fork_safe_mutex.h"
#include "client/fork_safety.h"
#include "client/hiredis_handles.h"
#include "client/retry.h"
#include "client/script_client.h"
#include "logging/records.h"

namespace vorn {

class RedisClient : public ScriptClient {
public:
    // Takes every setting from options; opens the connections now only when
    // options.connect_eagerly is set, throwing "Redis Connection Failed:
    // <reason>" when a connect fails, after closing those already open.
    explicit RedisClient(const ClientOptions& options);
    ~RedisClient() override;

    // The server's answer, as data: its status (PONG), its error reply, or neither.
    PingReply ping();

    // The digest is the one the server answers.
    std::string load_script(const std::string& script_content) override;
    // A script the server lacks fails with the code ErrorCode::noscript.
    ScriptResult eval_sha(const ScriptCall& call) override;
    ScriptResult eval_script(const ScriptCall& call) override;

    // eval_sha and eval_script for a cluster node that is importing the keys'
    // slot: each EVALSHA follows ASKING on the same connection, so the node
    // serves keys it is still receiving (an ASK redirection).
    ScriptResult eval_sha_asking(const ScriptCall& call);
    ScriptResult eval_script_asking(const ScriptCall& call);

    // Refuses every later lease, wakes callers waiting for one, and frees the
    // idle connections; those still lent are freed when given back.
    void close() noexcept override;

private:
    friend class ConnectionGuard;
    friend class RedisClientTestPeer;

    // Waits for an idle connection or an empty slot to open one in, at most
    // the reply timeout (when there is one): a call waiting to be sent has a
    // bound of its own. Throws "Client is shutting down" once the client is
    // closing, and a timeout CommandFailure when the wait ran out.
    PooledConnection acquire_connection();
    void release_connection(PooledConnection connection) noexcept;
    void open_all();
    // In a forked child: the parent's connections, lock and waiters are not
    // this process's; every slot is emptied, to be opened afresh on demand.
    void forget_parent_connections() noexcept;

    using EvalSha = ScriptResult (RedisClient::*)(const ScriptCall&);
    // eval_script's body: runs the call's keys, hashed, through eval_sha,
    // loading the script once when the server has lost it.
    ScriptResult eval_with_reload(EvalSha eval_sha, const ScriptCall& call);

    // One command under the circuit breaker and the retry policy; each
    // attempt runs on a fresh lease. A call that waited for its lease while
    // the breaker opened fails at once, as if it had come just now.
    template <typename Attempt>
    auto run(Attempt&& attempt) -> decltype(attempt(std::declval<ConnectionGuard&>()));

    const ClientOptions options_;
    const Records records_;
    const Connector connector_;
    std::deque<PooledConnection> pool_;
    std::size_t pool_size_;
    std::size_t unopened_;  // empty slots, guarded by the pool's mutex
    ForkSafeMutex pool_mutex_;
    // Held by pointer so that a forked child can replace it: a thread of the
    // parent may have waited on it at the moment of the fork.
    std::unique_ptr<std::condition_variable> pool_cv_;
    bool shutting_down_ = false;
    CircuitBreaker breaker_;
    AtForkInChild fork_handler_;
};

template <typename Attempt>
auto RedisClient::run(Attempt&& attempt) -> decltype(attempt(std::declval<ConnectionGuard&>())) {
    const auto started = CircuitBreaker::Clock::now();
    const bool probe = breaker_.enter();
    try {
        auto result = with_retry(options_.retry, records_, [&] {
            ConnectionGuard lease(*this);
            if (!probe) {
                breaker_.refuse_if_open();
            }
            return attempt(lease);
        });
        breaker_.answered(probe);
        return result;
    } catch (const CommandFailure& failure) {
        breaker_.failed(failure.kind(), probe, started);
        throw;
    } catch (...) {
        breaker_.abandoned(probe);
        throw;
    }
}

}  // namespace vorn
