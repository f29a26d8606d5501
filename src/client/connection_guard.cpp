#include "client/connection_guard.h"

#include <utility>

#include "client/redis_client.h"

namespace vorn {

ConnectionGuard::ConnectionGuard(RedisClient& client)
    : client_(client), conn_(client.acquire_connection()) {}

ConnectionGuard::~ConnectionGuard() { client_.release_connection(std::move(conn_)); }

int ConnectionGuard::reply_timeout_ms() const { return client_.options_.reply_timeout_ms; }

void ConnectionGuard::reestablish() { conn_ = client_.connector_.open(); }

}  // namespace vorn
