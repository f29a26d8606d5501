/*
 * Sends PING on a leased connection and decodes the reply with the client's error parser; a
 * network failure carries the generic command text.
 */
#include <cstddef>

#include "client/command_replies.h"
#include "client/connection.h"
#include "client/connection_guard.h"
#include "client/redis_client.h"

namespace vorn {

PingReply RedisClient::ping() {
    records_.write(spdlog::level::debug, "Executing PING command");
    return run([this](ConnectionGuard& lease) {
        // Static arrays: the command never changes, so nothing is built per call.
        static const char* const argv[] = {"PING"};
        static const std::size_t lengths[] = {4};
        const ReplyPtr reply = send_command(lease, 1, argv, lengths,
                                            "Redis command failed (Network error?)");
        return decode_ping_reply(*reply, options_.parse_error);
    });
}

}  // namespace vorn
