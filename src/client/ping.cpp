#include <cstddef>

#include "client/connection.h"
#include "client/connection_guard.h"
#include "client/redis_client.h"
#include "client/retry.h"
#include "logging/logging.h"

namespace vorn {

std::string RedisClient::ping() {
    log(spdlog::level::debug, "Executing PING command");
    return with_retry([this] {
        static const char* const argv[] = {"PING"};
        static const std::size_t lengths[] = {4};
        ConnectionGuard lease(*this);
        const ReplyPtr reply = send_command(lease.connection(), 1, argv, lengths,
                                            "Redis command failed (Network error?)");
        // Any other reply, an error reply included, is an answer, not a failure.
        if (reply->type != REDIS_REPLY_STATUS) {
            return std::string("UNKNOWN");
        }
        return std::string(reply->str);
    });
}

}  // namespace vorn
