// The parts of opening a connection that the blocking and the async clients
// share besides TlsContext: the log-in commands (AUTH, SELECT) the options
// ask for, and the texts of a failed connect. Pure functions; they throw
// only std::bad_alloc.
#pragma once

#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "client/client_options.h"
#include "client/failure.h"

namespace vorn {

// One command sent after connecting and before any other; `step` names it in
// a failure ("AUTH", "SELECT 3"). The password is in `args`: never log them.
struct SetUpCommand {
    std::vector<std::string> args;
    std::string step;
};

// AUTH (with the user name when there is one) when a password is set, then
// SELECT when the database is not 0.
std::vector<SetUpCommand> set_up_commands(const ClientOptions& options);

// "Redis Connection Failed: <reason>", with the reason as the detail.
CommandFailure connect_failure(FailureKind kind, const std::string& reason);

// The server refused a set-up command: "Redis Connection Failed: AUTH failed:
// <server's text>", a reply failure (trying again will not help).
CommandFailure set_up_refused(const SetUpCommand& command, const redisReply& reply);

}  // namespace vorn
