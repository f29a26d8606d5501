#include "client/connect_sequence.h"

namespace vorn {

std::vector<SetUpCommand> set_up_commands(const ClientOptions& options) {
    std::vector<SetUpCommand> commands;
    if (!options.password.empty()) {
        if (options.username.empty()) {
            commands.push_back({{"AUTH", options.password}, "AUTH"});
        } else {
            commands.push_back({{"AUTH", options.username, options.password}, "AUTH"});
        }
    }
    if (options.database != 0) {
        const std::string database = std::to_string(options.database);
        commands.push_back({{"SELECT", database}, "SELECT " + database});
    }
    return commands;
}

CommandFailure connect_failure(FailureKind kind, const std::string& reason) {
    return CommandFailure(kind, "Redis Connection Failed: " + reason, reason);
}

CommandFailure set_up_refused(const SetUpCommand& command, const redisReply& reply) {
    return connect_failure(FailureKind::reply,
                           command.step + " failed: " + std::string(reply.str, reply.len));
}

}  // namespace vorn
