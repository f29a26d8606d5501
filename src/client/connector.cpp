#include "client/connector.h"

#include <string>
#include <vector>

#include "client/connect_sequence.h"
#include "client/failure.h"
#include "client/reply_deadline.h"
#include "client/reply_nesting.h"

namespace vorn {

namespace {

[[noreturn]] void fail_to_connect(FailureKind kind, const std::string& reason) {
    throw connect_failure(kind, reason);
}

// A connection error: refused, reset, closed, or timed out waiting (the
// handshake and the log-in mark a wait the deadline cut short as a timeout).
[[noreturn]] void fail_on(const redisContext& connection, const char* step) {
    const bool timed_out = connection.err == REDIS_ERR_TIMEOUT;
    fail_to_connect(timed_out ? FailureKind::timeout : FailureKind::unreachable,
                    std::string(step) + reply_error_text(connection));
}

// Sends one command during the set-up; an error reply fails naming the step.
void set_up(redisContext& connection, const SetUpCommand& command, const Deadline& deadline) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : command.args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    const ReplyPtr reply = command_within(connection, static_cast<int>(argv.size()), argv.data(),
                                          lengths.data(), deadline);
    if (!reply) {
        fail_on(connection, (command.step + ": ").c_str());
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        throw set_up_refused(command, *reply);
    }
}

}  // namespace

timeval timeout_of(int timeout_ms) {
    timeval timeout{};
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_usec = (timeout_ms % 1000) * 1000;
    return timeout;
}

Connector::Connector(const ClientOptions& options)
    : options_(options),
      tls_(options.tls.enabled ? std::make_unique<TlsContext>(options.tls, options.host) : nullptr) {}

ContextPtr Connector::open() const {
    redisOptions connect_options{};
    if (options_.unix_socket.empty()) {
        REDIS_OPTIONS_SET_TCP(&connect_options, options_.host.c_str(), options_.port);
    } else {
        REDIS_OPTIONS_SET_UNIX(&connect_options, options_.unix_socket.c_str());
    }
    const timeval connect_timeout = timeout_of(options_.connect_timeout_ms);
    const timeval reply_timeout = timeout_of(options_.reply_timeout_ms);
    connect_options.connect_timeout = &connect_timeout;
    // Each read waits at most this long; the deadlines below bound the whole.
    if (options_.reply_timeout_ms > 0) {
        connect_options.command_timeout = &reply_timeout;
    }
    ContextPtr connection(redisConnectWithOptions(&connect_options));
    if (!connection) {
        fail_to_connect(FailureKind::unreachable, "Allocation failure");
    }
    if (connection->err != 0) {
        fail_on(*connection, "");
    }
    // Once connected, the handshake and the log-in share one timeout.
    const Deadline set_up_deadline(options_.reply_timeout_ms);
    if (tls_ && !tls_->handshake(*connection, set_up_deadline)) {
        fail_on(*connection, "TLS handshake failed: ");
    }
    limit_reply_nesting(*connection->reader);
    log_in(*connection, set_up_deadline);
    return connection;
}

void Connector::log_in(redisContext& connection, const Deadline& deadline) const {
    for (const SetUpCommand& command : set_up_commands(options_)) {
        set_up(connection, command, deadline);
    }
}

}  // namespace vorn
