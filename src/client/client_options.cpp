#include "client/client_options.h"

#include <stdexcept>

namespace vorn {

void require(bool holds, const char* message) {
    if (!holds) {
        throw std::invalid_argument(message);
    }
}

const ClientOptions& validated(const ClientOptions& options) {
    // A pool without connections could never lend one, so a call would wait
    // for ever; a negative count from Python arrives as a huge unsigned value.
    require(options.pool_size >= 1 && options.pool_size <= max_pool_size,
            "pool_size must be between 1 and 10000");
    // The kernel would silently take a port modulo 65536.
    require(!options.unix_socket.empty() || (options.port >= 1 && options.port <= 65535),
            "port must be between 1 and 65535");
    // hiredis reads a negative timeout as a huge one.
    require(options.connect_timeout_ms >= 0, "timeout_ms must not be negative");
    require(options.reply_timeout_ms >= 0, "reply timeout must not be negative");
    require(options.idle_check_after_ms >= 0, "idle check interval must not be negative");
    require(options.database >= 0, "database must not be negative");
    require(options.max_in_flight >= 1, "max_in_flight must be at least 1");
    require(options.queue_timeout_ms >= 0, "queue timeout must not be negative");
    require(options.retry.max_attempts >= 1, "retry attempts must be at least 1");
    require(options.retry.step_ms >= 0, "retry pause must not be negative");
    require(options.breaker.window_ms >= 0, "breaker window must not be negative");
    require(options.breaker.cooldown_ms >= 0, "breaker cool-down must not be negative");
    return options;
}

}  // namespace vorn
