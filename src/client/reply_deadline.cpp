#include "client/reply_deadline.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>

#include "client/command_text.h"

namespace vorn {

namespace {

std::string no_reply_within(int timeout_ms) {
    return "no reply within " + std::to_string(timeout_ms) + " ms";
}

// The socket's own timeout is the full one (set at connect). A read waits at
// most that long, so it is lowered to what is left only when otherwise the
// deadline could be overshot by more than a millisecond: a reply that arrives
// in one read costs no extra system call.
class SocketBound {
public:
    SocketBound(redisContext& connection, const Deadline& deadline)
        : connection_(connection), deadline_(deadline), armed_ms_(deadline.timeout_ms()) {}
    ~SocketBound() {
        if (armed_ms_ != deadline_.timeout_ms()) {
            set(deadline_.timeout_ms());
        }
    }

    SocketBound(const SocketBound&) = delete;
    SocketBound& operator=(const SocketBound&) = delete;
    SocketBound(SocketBound&&) = delete;
    SocketBound& operator=(SocketBound&&) = delete;

    // Before a blocking read or write; false, with the error set, once the
    // deadline has passed.
    bool arm() {
        if (!deadline_.bounded()) {
            return true;
        }
        const int left = deadline_.remaining_ms();
        if (left <= 0) {
            set_connection_error(connection_, REDIS_ERR_TIMEOUT,
                                 no_reply_within(deadline_.timeout_ms()));
            return false;
        }
        if (left + 1 < armed_ms_) {
            set(left);
        }
        return true;
    }

    // After a blocking read or write: a socket timeout is the deadline's.
    bool ended_well(int status) {
        if (status == REDIS_OK) {
            return true;
        }
        if (connection_.err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            set_connection_error(connection_, REDIS_ERR_TIMEOUT,
                                 no_reply_within(deadline_.timeout_ms()));
        }
        return false;
    }

private:
    void set(int timeout_ms) {
        timeval bound{};
        bound.tv_sec = timeout_ms / 1000;
        bound.tv_usec = (timeout_ms % 1000) * 1000;
        // A failure leaves the longer bound: the next arm() tries again.
        if (redisSetTimeout(&connection_, bound) == REDIS_OK) {
            armed_ms_ = timeout_ms;
        }
    }

    redisContext& connection_;
    const Deadline& deadline_;
    int armed_ms_;
};

}  // namespace

Deadline::Deadline(int timeout_ms)
    : timeout_ms_(timeout_ms),
      at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}

int Deadline::remaining_ms() const {
    if (!bounded()) {
        return -1;
    }
    const auto left = at_ - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void set_connection_error(redisContext& connection, int error, const std::string& text) {
    connection.err = error;
    const std::size_t length = std::min(text.size(), sizeof connection.errstr - 1);
    text.copy(connection.errstr, length);
    connection.errstr[length] = '\0';
}

ReplyPtr command_within(redisContext& connection, int argc, const char* const* argv,
                        const std::size_t* argv_lengths, const Deadline& deadline) {
    const std::string command = format_command(argc, argv, argv_lengths);
    if (redisAppendFormattedCommand(&connection, command.data(), command.size()) != REDIS_OK) {
        return nullptr;
    }
    SocketBound bound(connection, deadline);
    for (int written = 0; !written;) {
        if (!bound.arm() || !bound.ended_well(redisBufferWrite(&connection, &written))) {
            return nullptr;
        }
    }
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(&connection, &raw) != REDIS_OK) {
            return nullptr;
        }
        ReplyPtr reply(static_cast<redisReply*>(raw));
        if (reply && reply->type != REDIS_REPLY_PUSH) {
            return reply;
        }
        if (!reply && (!bound.arm() || !bound.ended_well(redisBufferRead(&connection)))) {
            return nullptr;
        }
    }
}

bool wait_for_socket(redisContext& connection, short events, const Deadline& deadline) {
    for (;;) {
        pollfd descriptor{connection.fd, events, 0};
        const int left = deadline.remaining_ms();
        if (deadline.bounded() && left == 0) {
            set_connection_error(connection, REDIS_ERR_TIMEOUT,
                                 no_reply_within(deadline.timeout_ms()));
            return false;
        }
        const int ready = ::poll(&descriptor, 1, left);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            set_connection_error(connection, REDIS_ERR_IO, "poll failed");
            return false;
        }
    }
}

}  // namespace vorn
