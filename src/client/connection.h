// Opening, checking and re-establishing one blocking hiredis connection, and
// sending one command on it. These functions are the only place where hiredis
// error state becomes an exception (std::runtime_error). Not thread-safe for one
// connection: the caller holds its lease.
#pragma once

#include <cstddef>
#include <string>

#include <sys/time.h>

#include "client/hiredis_handles.h"

namespace vorn {

// Splits a connect timeout in milliseconds into seconds and microseconds,
// truncating toward zero.
timeval connect_timeout(int timeout_ms);

// Opens a connection or throws "Redis Connection Failed: <reason>".
ContextPtr open_connection(const std::string& host, int port, int timeout_ms);

// Sends one command with explicit argument lengths and returns its reply.
// A connection that has failed before, that the server has closed, or that
// holds bytes past its last reply, is re-established first (same address and
// connect timeout). Replies nested deeper than max_reply_depth fail to parse. Throws
// std::runtime_error(network_error) when that fails or no reply arrives.
ReplyPtr send_command(redisContext& connection, int argc, const char* const* argv,
                      const std::size_t* argv_lengths, const char* network_error);

}  // namespace vorn
