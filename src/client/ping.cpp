#include <cstddef>

#include "client/connection.h"
#include "client/connection_guard.h"
#include "client/redis_client.h"

namespace vorn {

std::string RedisClient::ping() {
    records_.write(spdlog::level::debug, "Executing PING command");
    return run([this] {
        static const char* const argv[] = {"PING"};
        static const std::size_t lengths[] = {4};
        ConnectionGuard lease(*this);
        const ReplyPtr reply = send_command(lease, 1, argv, lengths,
                                            "Redis command failed (Network error?)");
        // Any other reply, an error reply included, is an answer, not a failure.
        if (reply->type != REDIS_REPLY_STATUS) {
            return std::string("UNKNOWN");
        }
        return std::string(reply->str);
    });
}

}  // namespace vorn
