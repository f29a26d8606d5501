// ConnectionGuard: the scoped lease of one pooled connection. Construction
// takes the connection at the front of the client's idle queue, or opens one
// for an empty slot (waiting while neither is to be had; throws "Client is
// shutting down" once the client is closing, or the connect failure);
// destruction returns it to the back, on every way out of scope. Neither
// copied nor moved; used by one thread.
#pragma once

#include <hiredis/hiredis.h>

#include "client/hiredis_handles.h"

namespace vorn {

class RedisClient;

class ConnectionGuard {
public:
    explicit ConnectionGuard(RedisClient& client);
    ~ConnectionGuard();

    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ConnectionGuard(ConnectionGuard&&) = delete;
    ConnectionGuard& operator=(ConnectionGuard&&) = delete;

    redisContext& connection() const { return *conn_; }
    // The client's bound on one reply (0: none).
    int reply_timeout_ms() const;

    // Replaces the connection with a freshly opened one (the whole connect
    // sequence); on failure the old one stays and the failure is thrown.
    void reestablish();

private:
    RedisClient& client_;
    ContextPtr conn_;
};

}  // namespace vorn
