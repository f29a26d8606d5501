// SentinelClient: runs Lua scripts on the primary that Redis Sentinel names
// for a service. Looks the primary up at construction, keeps one RedisClient
// (a pool) for it, and follows a failover: when the primary cannot be
// reached, or answers READONLY (it was demoted), the sentinels are asked
// again (at most once per refresh interval) and the call is resent once if
// they name another primary; a READONLY answer with no other primary named
// fails as unreachable. Safe for concurrent callers and for fork().
// Throws std::invalid_argument for impossible settings, CommandFailure
// otherwise (see find_primary for a failed look-up).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/fork_safe_mutex.h"
#include "client/redis_client.h"
#include "client/script_client.h"
#include "logging/records.h"
#include "sentinel/sentinel_options.h"

namespace vorn {

class SentinelClient final : public ScriptClient {
public:
    // Finds the primary now; its connections open on first need.
    explicit SentinelClient(const SentinelOptions& options);
    ~SentinelClient() override;

    // The primary's status reply (PONG); an error reply is thrown.
    std::string ping();
    // The script calls go to the primary, as RedisClient's do.
    std::string load_script(const std::string& script_content) override;
    ScriptResult eval_sha(const ScriptCall& call) override;
    ScriptResult eval_script(const ScriptCall& call) override;
    // The primary that calls go to now.
    NodeAddress primary() const;
    // Closes the primary's client; later calls fail with "Client is shutting down".
    void close() noexcept override;

private:
    using Clock = std::chrono::steady_clock;

    // One primary and its client; never changed once made, replaced whole,
    // so a call keeps using the one it started with.
    struct Primary {
        NodeAddress address;
        std::shared_ptr<RedisClient> client;
        Clock::time_point found_at;
    };
    using PrimaryPtr = std::shared_ptr<const Primary>;

    PrimaryPtr current() const;
    PrimaryPtr make_primary(const NodeAddress& address, Clock::time_point found_at) const;
    // Asks the sentinels again, unless another caller replaced `seen`
    // meanwhile or `seen` is younger than the refresh interval. A failed
    // look-up keeps `seen`.
    PrimaryPtr refresh(const PrimaryPtr& seen);
    template <typename Call>
    auto route(Call&& call) -> decltype(call(std::declval<RedisClient&>()));

    const SentinelOptions options_;
    const Records records_;
    ForkSafeMutex state_mutex_;    // guards primary_ and closed_
    ForkSafeMutex refresh_mutex_;  // one look-up at a time
    PrimaryPtr primary_;
    bool closed_ = false;
};

}  // namespace vorn
