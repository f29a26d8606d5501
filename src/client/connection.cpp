#include "client/connection.h"

#include <poll.h>

#include "client/failure.h"
#include "client/reply_deadline.h"
#include "client/reply_nesting.h"

namespace vorn {

namespace {

// hiredis keeps a context's error for good, and a healthy idle connection has
// nothing to read: anything readable (data, end of stream, hang-up), or bytes
// that hiredis has read past the last reply, means the server closed it or the
// stream is out of step with our requests. A connection whose reply timed out
// carries an error too, so it is never used again with that reply pending.
// Asking the socket is a system call, a few percent of a local round trip:
// it is left out for a connection in steady use (see idle_check_after_ms).
bool needs_reconnect(const redisContext& connection, bool check_socket) {
    if (connection.err != 0 || connection.reader->pos < connection.reader->len) {
        return true;
    }
    if (!check_socket) {
        return false;
    }
    pollfd descriptor{connection.fd, POLLIN, 0};
    return ::poll(&descriptor, 1, 0) > 0;
}

}  // namespace

ReplyPtr send_command(ConnectionGuard& lease, int argc, const char* const* argv,
                      const std::size_t* argv_lengths, const char* network_error) {
    if (needs_reconnect(lease.connection(), lease.check_before_use())) {
        try {
            lease.reestablish();
        } catch (const CommandFailure& failure) {
            // A refused log-in or database says so itself; a connect that
            // failed is this command's network failure.
            if (!is_connection_failure(failure.kind())) {
                throw;
            }
            throw CommandFailure(failure.kind(), network_error, failure.detail());
        }
    }
    lease.used();
    redisContext& connection = lease.connection();
    // The whole reply, not each read, within the timeout from the write.
    ReplyPtr reply = command_within(connection, argc, argv, argv_lengths,
                                    Deadline(lease.reply_timeout_ms()));
    if (!reply) {
        // command_within marks a read or write that the timeout cut short.
        throw CommandFailure(
            connection.err == REDIS_ERR_TIMEOUT ? FailureKind::timeout : FailureKind::unreachable,
            network_error, reply_error_text(connection));
    }
    return reply;
}

}  // namespace vorn
