// Decoding of the PING and SCRIPT LOAD replies, shared by the blocking and the
// async clients (EVALSHA's is in eval_reply.h). Pure functions of the reply
// tree; they never free it. decode_load_reply throws CommandFailure (of kind
// reply) for an error reply or a reply of another type.
#pragma once

#include <string>

#include <hiredis/hiredis.h>

namespace vorn {

// The status text (PONG); any other reply, an error reply included, is an
// answer too: "UNKNOWN".
std::string decode_ping_reply(const redisReply& reply);

// The digest the server answers; "SCRIPT LOAD error: <server's text>" or
// "Unexpected reply type from SCRIPT LOAD".
std::string decode_load_reply(const redisReply& reply);

}  // namespace vorn
