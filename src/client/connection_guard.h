// ConnectionGuard: the scoped lease of one pooled connection. Construction
// takes the connection at the front of the client's idle queue (waiting while
// none is idle; throws "Client is shutting down" once the client is being
// destroyed); destruction returns it to the back, on every way out of scope.
// Neither copied nor moved; used by one thread.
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

private:
    RedisClient& client_;
    ContextPtr conn_;
};

}  // namespace vorn
