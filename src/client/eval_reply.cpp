#include "client/eval_reply.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "client/failure.h"

namespace vorn {

namespace {

// strtoll is what std::stoll calls; it reads up to the first NUL byte, which
// hiredis puts after every bulk string.
long long parse_leading_integer(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) {
        return 0;
    }
    return value;
}

}  // namespace

long long decode_eval_element(const redisReply& element) {
    switch (element.type) {
        case REDIS_REPLY_INTEGER:
            return element.integer;
        case REDIS_REPLY_STRING:
            return element.str ? parse_leading_integer(element.str) : 0;
        default:
            return 0;
    }
}

std::vector<long long> decode_eval_reply(const redisReply& reply, ErrorParser parse) {
    switch (reply.type) {
        case REDIS_REPLY_ERROR: {
            ReplyError error = parse(std::string_view(reply.str, reply.len));
            // A lost script is told by its code alone; the text says so exactly.
            const std::string text =
                error.code == ErrorCode::noscript ? "NOSCRIPT" : "Lua error: " + error.text;
            throw CommandFailure(FailureKind::reply, text, std::move(error));
        }
        case REDIS_REPLY_INTEGER:
            return {reply.integer};
        case REDIS_REPLY_ARRAY: {
            std::vector<long long> result;
            result.reserve(reply.elements);
            for (std::size_t index = 0; index < reply.elements; ++index) {
                result.push_back(decode_eval_element(*reply.element[index]));
            }
            return result;
        }
        default:
            throw CommandFailure(FailureKind::reply, "Unexpected reply type");
    }
}

std::vector<long long> decode_eval_reply(const redisReply& reply) {
    return decode_eval_reply(reply, &parse_reply_error);
}

}  // namespace vorn
