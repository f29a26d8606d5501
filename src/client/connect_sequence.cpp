/*
 * Lists the commands run on each new connection before it is used (log-in, database, client name).
 * Also builds the failures a connection reports when it cannot be opened or when one of those
 * steps is refused.
 */
#include "client/connect_sequence.h"

namespace vorn {

std::vector<SetUpCommand> set_up_commands(const ClientOptions& options) {
    std::vector<SetUpCommand> commands;
    // AUTH comes first, because a server that wants a log-in refuses the later steps until it has
    // one.
    if (!options.password.empty()) {
        if (options.username.empty()) {
            commands.push_back({{"AUTH", options.password}, "AUTH", FailureKind::authentication});
        } else {
            commands.push_back({{"AUTH", options.username, options.password}, "AUTH",
                                FailureKind::authentication});
        }
    }
    if (options.database != 0) {
        const std::string database = std::to_string(options.database);
        // The step name carries the number: database 3 gives SELECT 3, both as the command and in
        // a failure's text.
        commands.push_back({{"SELECT", database}, "SELECT " + database, FailureKind::configuration});
    }
    if (!options.client_name.empty()) {
        commands.push_back({{"CLIENT", "SETNAME", options.client_name}, "CLIENT SETNAME",
                            FailureKind::configuration});
    }
    return commands;
}

CommandFailure connect_failure(FailureKind kind, const std::string& reason) {
    return CommandFailure(kind, "Redis Connection Failed: " + reason, reason);
}

CommandFailure set_up_refused(const SetUpCommand& command, const redisReply& reply) {
    // Always read with the default parser, whatever parser the options name.
    ReplyError error = parse_reply_error(std::string_view(reply.str, reply.len));
    // A server that wants a log-in refuses every other step with NOAUTH.
    const bool log_in_needed =
        error.code == ErrorCode::no_auth || error.code == ErrorCode::wrong_pass;
    // A refused log-in shows up as NOAUTH or WRONGPASS on any step, so it is reported as an
    // authentication failure rather than as the step's own kind.
    const FailureKind kind = log_in_needed ? FailureKind::authentication : command.refused;
    const std::string text = "Redis Connection Failed: " + command.step + " failed: " + error.text;
    return CommandFailure(kind, text, std::move(error));
}

}  // namespace vorn
