// Bounds on a blocking hiredis connection by progress, not by read: the socket
// timeout alone bounds each read, so a peer that trickles a byte at a time
// could hold a call, a log-in or a TLS handshake for ever. Here a command's
// write and its whole reply share one deadline. Not thread-safe for one
// connection; throws only std::bad_alloc. Failures are left in the
// connection's err and errstr, as hiredis leaves its own: REDIS_ERR_TIMEOUT
// when the time ran out.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <hiredis/hiredis.h>

#include "client/hiredis_handles.h"

namespace vorn {

// A point in time that timeout_ms from now reaches; 0 never comes.
class Deadline {
public:
    explicit Deadline(int timeout_ms);

    bool bounded() const { return timeout_ms_ > 0; }
    int timeout_ms() const { return timeout_ms_; }
    // Whole milliseconds left, rounded up; 0 once passed (or unbounded: -1).
    int remaining_ms() const;

private:
    int timeout_ms_;
    std::chrono::steady_clock::time_point at_;
};

// Marks the connection failed, as hiredis would.
void set_connection_error(redisContext& connection, int error, const std::string& text);

// Writes the command and returns its reply (RESP3 pushes before it are
// dropped), or null with the connection's error set. The write and the whole
// reply end by the deadline; each read waits at most what is left of it.
ReplyPtr command_within(redisContext& connection, int argc, const char* const* argv,
                        const std::size_t* argv_lengths, const Deadline& deadline);

// Waits until the connection's socket is ready for `events` (POLLIN,
// POLLOUT) or the deadline passes; false, with the connection's error set, if
// it passed.
bool wait_for_socket(redisContext& connection, short events, const Deadline& deadline);

}  // namespace vorn
