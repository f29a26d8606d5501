// CommandFailure: a failed command, as std::runtime_error with the command's
// fixed text, plus what kind of failure it was and hiredis's own words for it.
// The kind lets the retry policy, the circuit breaker and the bindings tell a
// server that cannot be reached, or did not answer in time, from one that
// answered with an error.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace vorn {

enum class FailureKind {
    reply,        // the server answered, with an error or an unusable reply
    unreachable,  // no connection could be made, or it broke
    timeout,      // connected, but no reply within the reply timeout
};

class CommandFailure : public std::runtime_error {
public:
    CommandFailure(FailureKind kind, const std::string& text, std::string detail = {})
        : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}

    FailureKind kind() const noexcept { return kind_; }
    // hiredis's or the server's explanation; may be empty.
    const std::string& detail() const noexcept { return detail_; }

private:
    FailureKind kind_;
    std::string detail_;
};

inline bool is_connection_failure(FailureKind kind) {
    return kind == FailureKind::unreachable || kind == FailureKind::timeout;
}

}  // namespace vorn
