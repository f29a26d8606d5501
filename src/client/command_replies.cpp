#include "client/command_replies.h"

#include "client/failure.h"

namespace vorn {

std::string decode_ping_reply(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_STATUS) {
        return "UNKNOWN";
    }
    return std::string(reply.str);
}

std::string decode_load_reply(const redisReply& reply) {
    switch (reply.type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            return std::string(reply.str);
        case REDIS_REPLY_ERROR:
            throw CommandFailure(FailureKind::reply,
                                 "SCRIPT LOAD error: " + std::string(reply.str, reply.len));
        default:
            throw CommandFailure(FailureKind::reply, "Unexpected reply type from SCRIPT LOAD");
    }
}

}  // namespace vorn
