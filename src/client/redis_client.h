// RedisClient: a fixed pool of blocking connections to one Redis server and the
// commands that run Lua scripts on it. Owns its idle connections; a lent
// connection is owned by its ConnectionGuard. Safe for concurrent callers.
// Failures are std::runtime_error with the texts below; an impossible pool size
// is std::invalid_argument.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client/hiredis_handles.h"

namespace vorn {

constexpr std::size_t max_pool_size = 10000;

class RedisClient {
public:
    // Installs logging, then opens pool_size connections one after another.
    // Throws "Redis Connection Failed: <reason>" when a connect fails, after
    // closing those already open.
    RedisClient(const std::string& host, int port, std::size_t pool_size, int timeout_ms,
                const std::string& log_file, bool enable_console_logging);
    ~RedisClient();

    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;
    RedisClient(RedisClient&&) = delete;
    RedisClient& operator=(RedisClient&&) = delete;

    // The server's status reply (PONG), or "UNKNOWN" for any other reply.
    std::string ping();

    // Caches a script on the server; returns the digest that the server answers.
    std::string load_script(const std::string& script_content);

    // Runs a cached script by digest; a script the server lacks fails with
    // exactly "NOSCRIPT".
    std::vector<long long> eval_sha(const std::string& script_sha,
                                    const std::vector<std::string>& keys,
                                    const std::vector<long long>& args);

    // Runs a script with hashed, prefixed keys, loading it once from its text
    // when the server has lost it.
    std::vector<long long> eval_script(const std::string& script_sha,
                                       const std::string& script_content,
                                       const std::vector<std::string>& keys,
                                       const std::vector<long long>& args,
                                       const std::string& key_prefix);

private:
    friend class ConnectionGuard;
    friend class RedisClientTestPeer;

    // Waits for an idle connection; throws "Client is shutting down" once the
    // destructor has begun.
    ContextPtr acquire_connection();
    void release_connection(ContextPtr connection) noexcept;
    // Refuses every later lease and frees the idle connections.
    void shut_down() noexcept;

    std::string host_;
    int port_;
    int timeout_ms_;
    std::deque<ContextPtr> pool_;
    std::size_t pool_size_;
    std::mutex pool_mutex_;
    std::condition_variable pool_cv_;
    bool shutting_down_ = false;
};

}  // namespace vorn
