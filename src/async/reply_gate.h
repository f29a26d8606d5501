// ReplyGate: lets a connection refuse, while hiredis reads, a reply that no
// command asked for. Before a reply reader builds a reply at the top level it
// asks the gate of its connection (the reader's privdata); a refused reply
// makes the builder return nothing, which hiredis reports as a reader error
// and answers by closing the connection, so it never reaches the callback
// list (where an unpaired reply trips an assertion in hiredis builds that
// keep them). Used from the thread that reads; nothing here throws.
#pragma once

#include <hiredis/hiredis.h>

namespace vorn {

class ReplyGate {
public:
    virtual ~ReplyGate() = default;
    // `type` is the reply's hiredis type (REDIS_REPLY_*). False refuses it.
    virtual bool admit_reply(int type) noexcept = 0;
};

// Call on each fresh reader after limit_reply_nesting: the gate wraps the
// builders the reader has then. The gate must outlive the reader.
void gate_replies(redisReader& reader, ReplyGate& gate) noexcept;

}  // namespace vorn
