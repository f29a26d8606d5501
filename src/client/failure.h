// CommandFailure: a failed command, as std::runtime_error with the command's
// fixed text, plus what kind of failure it was, hiredis's own words for it,
// and for an error reply the reply parsed (its code). The kind and the code
// let the retry policy, the circuit breaker, the routing and the bindings
// tell a server that cannot be reached, did not answer in time, refused the
// log-in or answered with an error apart, without reading any text.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "client/reply_error.h"

namespace vorn {

enum class FailureKind {
    reply,           // the server answered, with an error or an unusable reply
    unreachable,     // no connection could be made, or it broke
    timeout,         // connected, but no reply within the reply timeout
    authentication,  // the server refused the log-in (AUTH), or wants one
    configuration,   // the server refused another set-up step (SELECT, CLIENT SETNAME)
};

class CommandFailure : public std::runtime_error {
public:
    CommandFailure(FailureKind kind, const std::string& text, std::string detail = {})
        : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}
    // An error reply: its text is the detail.
    CommandFailure(FailureKind kind, const std::string& text, ReplyError error)
        : std::runtime_error(text), kind_(kind), detail_(error.text), error_(std::move(error)) {}

    FailureKind kind() const noexcept { return kind_; }
    // hiredis's or the server's explanation; may be empty.
    const std::string& detail() const noexcept { return detail_; }
    // The error reply behind the failure; code none when there was none.
    const ReplyError& error() const noexcept { return error_; }
    ErrorCode code() const noexcept { return error_.code; }

private:
    FailureKind kind_;
    std::string detail_;
    ReplyError error_;
};

inline bool is_connection_failure(FailureKind kind) {
    return kind == FailureKind::unreachable || kind == FailureKind::timeout;
}

}  // namespace vorn
