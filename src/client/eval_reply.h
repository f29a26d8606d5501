// Decoding of an EVALSHA reply into signed 64-bit integers. Pure functions of
// the reply tree; they never free it. Throws CommandFailure (of kind reply)
// for a reply that is a failure: an error reply with its code parsed (text
// "NOSCRIPT" for a lost script, else "Lua error: <text>"), or "Unexpected
// reply type".
#pragma once

#include <vector>

#include <hiredis/hiredis.h>

#include "client/reply_error.h"

namespace vorn {

std::vector<long long> decode_eval_reply(const redisReply& reply, ErrorParser parse);
std::vector<long long> decode_eval_reply(const redisReply& reply);

// One array element: an integer as it is, a bulk string read as std::stoll
// reads it (0 when it holds no number or one out of range), anything else 0.
long long decode_eval_element(const redisReply& element);

}  // namespace vorn
