#include "client/connection.h"

#include <stdexcept>

#include <fmt/format.h>
#include <poll.h>

#include "client/reply_nesting.h"

namespace vorn {

namespace {

// hiredis keeps a context's error for good, and a healthy idle connection has
// nothing to read: anything readable (data, end of stream, hang-up), or bytes
// that hiredis has read past the last reply, means the server closed it or the
// stream is out of step with our requests.
bool needs_reconnect(const redisContext& connection) {
    if (connection.err != 0 || connection.reader->pos < connection.reader->len) {
        return true;
    }
    pollfd descriptor{connection.fd, POLLIN, 0};
    return ::poll(&descriptor, 1, 0) > 0;
}

}  // namespace

timeval connect_timeout(int timeout_ms) {
    timeval timeout{};
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_usec = (timeout_ms % 1000) * 1000;
    return timeout;
}

ContextPtr open_connection(const std::string& host, int port, int timeout_ms) {
    ContextPtr connection(redisConnectWithTimeout(host.c_str(), port, connect_timeout(timeout_ms)));
    if (!connection) {
        throw std::runtime_error(fmt::format("Redis Connection Failed: {}", "Allocation failure"));
    }
    if (connection->err != 0) {
        throw std::runtime_error(fmt::format("Redis Connection Failed: {}", connection->errstr));
    }
    limit_reply_nesting(*connection->reader);
    return connection;
}

ReplyPtr send_command(redisContext& connection, int argc, const char* const* argv,
                      const std::size_t* argv_lengths, const char* network_error) {
    if (needs_reconnect(connection)) {
        if (redisReconnect(&connection) != REDIS_OK) {
            throw std::runtime_error(network_error);
        }
        limit_reply_nesting(*connection.reader);
    }
    // hiredis takes non-const pointers but only reads the arguments.
    ReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(&connection, argc, const_cast<const char**>(argv), argv_lengths)));
    if (!reply) {
        throw std::runtime_error(network_error);
    }
    return reply;
}

}  // namespace vorn
