// Sending one command on a leased connection. This is the one place where
// hiredis error state during a command becomes an exception (CommandFailure).
// Not thread-safe for one lease: its holder uses it alone.
#pragma once

#include <cstddef>

#include "client/connection_guard.h"
#include "client/hiredis_handles.h"

namespace vorn {

// Sends one command with explicit argument lengths and returns its reply.
// A connection that has failed before, that the server has closed, or that
// holds bytes past its last reply, is re-established first with the client's
// whole connect sequence. Replies nested deeper than max_reply_depth fail to
// parse. Throws CommandFailure(network_error) when re-establishing fails or
// no reply arrives, of kind timeout when the reply timeout ran out.
ReplyPtr send_command(ConnectionGuard& lease, int argc, const char* const* argv,
                      const std::size_t* argv_lengths, const char* network_error);

}  // namespace vorn
