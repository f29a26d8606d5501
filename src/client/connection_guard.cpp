/*
 * Implements the lease: construction takes a connection from the client and decides whether
 * send_command must probe its socket, and destruction stamps the idle time and gives the
 * connection back.
 */
#include "client/connection_guard.h"

#include <utility>

#include "client/redis_client.h"

namespace vorn {

ConnectionGuard::ConnectionGuard(RedisClient& client)
    : client_(client), conn_(client.acquire_connection()) {
    const std::chrono::milliseconds interval(client.options_.idle_check_after_ms);
    // A connection never given back has idle_since at the epoch, so it counts as long idle.
    check_before_use_ = interval.count() == 0 ||
                        std::chrono::steady_clock::now() - conn_.idle_since >= interval;
}

ConnectionGuard::~ConnectionGuard() {
    // Without an interval every connection is checked: no clock to read.
    if (client_.options_.idle_check_after_ms != 0) {
        conn_.idle_since = std::chrono::steady_clock::now();
    }
    client_.release_connection(std::move(conn_));
}

int ConnectionGuard::reply_timeout_ms() const { return client_.options_.reply_timeout_ms; }

void ConnectionGuard::reestablish() { conn_.connection = client_.connector_.open(); }

}  // namespace vorn
