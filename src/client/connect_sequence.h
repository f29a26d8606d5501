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
// a failure ("AUTH", "SELECT 3"), `refused` is the kind of failure when the
// server refuses it. The password is in `args`: never log them.
struct SetUpCommand {
    std::vector<std::string> args;
    std::string step;
    FailureKind refused;
};

// AUTH (with the user name when there is one) when a password is set, then
// SELECT when the database is not 0, then CLIENT SETNAME when a client name
// is set.
std::vector<SetUpCommand> set_up_commands(const ClientOptions& options);

// "Redis Connection Failed: <reason>", with the reason as the detail.
CommandFailure connect_failure(FailureKind kind, const std::string& reason);

// The server refused a set-up command: "Redis Connection Failed: AUTH failed:
// <server's text>", an authentication failure for a refused or missing log-in,
// else a configuration failure (trying again will not help).
CommandFailure set_up_refused(const SetUpCommand& command, const redisReply& reply);

}  // namespace vorn
