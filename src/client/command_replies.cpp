/*
 * Turns the replies to PING and SCRIPT LOAD into values or a CommandFailure. Error replies are
 * read into a ReplyError by the parser passed in, or by parse_reply_error by default.
 */
#include "client/command_replies.h"

#include <string_view>

#include "client/failure.h"

namespace vorn {

PingReply decode_ping_reply(const redisReply& reply, ErrorParser parse) {
    PingReply answer;
    if (reply.type == REDIS_REPLY_STATUS) {
        answer.is_status = true;
        // Copied up to the first NUL byte, not to reply.len.
        answer.status = std::string(reply.str);
    } else if (reply.type == REDIS_REPLY_ERROR) {
        // Only an error reply is parsed, using its full length. Any other reply type leaves both
        // the status and the error empty.
        answer.error = parse(std::string_view(reply.str, reply.len));
    }
    return answer;
}

std::string status_or_unknown(const PingReply& reply) {
    return reply.is_status ? reply.status : "UNKNOWN";
}

std::string status_or_failure(const PingReply& reply) {
    if (reply.error.code != ErrorCode::none) {
        throw CommandFailure(FailureKind::reply, "PING error: " + reply.error.text, reply.error);
    }
    return status_or_unknown(reply);
}

// Always uses the default error parser.
std::string decode_checked_ping_reply(const redisReply& reply) {
    return status_or_failure(decode_ping_reply(reply));
}

std::string decode_load_reply(const redisReply& reply, ErrorParser parse) {
    switch (reply.type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            // Both a bulk string and a status carry the digest; it is copied up to its first NUL
            // byte.
            return std::string(reply.str);
        case REDIS_REPLY_ERROR: {
            ReplyError error = parse(std::string_view(reply.str, reply.len));
            const std::string text = "SCRIPT LOAD error: " + error.text;
            throw CommandFailure(FailureKind::reply, text, std::move(error));
        }
        default:
            throw CommandFailure(FailureKind::reply, "Unexpected reply type from SCRIPT LOAD");
    }
}

std::string decode_load_reply(const redisReply& reply) {
    return decode_load_reply(reply, &parse_reply_error);
}

}  // namespace vorn
