// ConnectionGuard: the scoped lease of one pooled connection. Construction
// takes the connection at the front of the client's idle queue, or opens one
// for an empty slot (waiting while neither is to be had; throws "Client is
// shutting down" once the client is closing, or the connect failure);
// destruction returns it to the back, on every way out of scope. Neither
// copied nor moved; used by one thread.
#pragma once

#include <chrono>

#include <hiredis/hiredis.h>

#include "client/hiredis_handles.h"

namespace vorn {

class RedisClient;

// A connection of the pool, with the moment it was last given back (the
// epoch for one never used yet).
struct PooledConnection {
    ContextPtr connection;
    std::chrono::steady_clock::time_point idle_since{};
};

class ConnectionGuard {
public:
    explicit ConnectionGuard(RedisClient& client);
    ~ConnectionGuard();

    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ConnectionGuard(ConnectionGuard&&) = delete;
    ConnectionGuard& operator=(ConnectionGuard&&) = delete;

    redisContext& connection() const { return *conn_.connection; }
    // Whether the connection sat idle long enough to be checked for a close
    // by the server before the next command (the client's idle check
    // interval); once a command has been sent on it, no longer.
    bool check_before_use() const { return check_before_use_; }
    void used() { check_before_use_ = false; }
    // The client's bound on one reply (0: none).
    int reply_timeout_ms() const;

    // Replaces the connection with a freshly opened one (the whole connect
    // sequence); on failure the old one stays and the failure is thrown.
    void reestablish();

private:
    RedisClient& client_;
    PooledConnection conn_;
    bool check_before_use_;
};

}  // namespace vorn
