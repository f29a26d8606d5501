// Decoding of the PING and SCRIPT LOAD replies, shared by the blocking and the
// async clients (EVALSHA's is in eval_reply.h). Pure functions of the reply
// tree; they never free it. decode_load_reply throws CommandFailure (of kind
// reply) for an error reply or a reply of another type.
#pragma once

#include <string>

#include <hiredis/hiredis.h>

#include "client/client_options.h"
#include "client/reply_error.h"

namespace vorn {

// The answer to PING, as data: a status text, an error reply, or neither.
struct PingReply {
    bool is_status = false;
    std::string status;  // the status text (PONG), up to its first NUL byte
    ReplyError error;    // code none unless the server answered with an error
};

PingReply decode_ping_reply(const redisReply& reply, ErrorParser parse = &parse_reply_error);

// The status text; any other answer "UNKNOWN", an error reply included.
std::string status_or_unknown(const PingReply& reply);
// The status text; an error reply throws CommandFailure "PING error: <text>"
// (a server that wants a log-in answers NOAUTH); any other answer "UNKNOWN".
std::string status_or_failure(const PingReply& reply);
// decode_ping_reply and status_or_failure in one, for the async client.
std::string decode_checked_ping_reply(const redisReply& reply);

// The digest the server answers; "SCRIPT LOAD error: <server's text>" or
// "Unexpected reply type from SCRIPT LOAD".
std::string decode_load_reply(const redisReply& reply, ErrorParser parse);
std::string decode_load_reply(const redisReply& reply);

}  // namespace vorn
