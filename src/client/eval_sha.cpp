/*
 * Runs a script by its digest on a leased connection, either alone or preceded by ASKING on the
 * same lease, and decodes the reply into integers with the client's error parser. run hands each
 * lambda its lease. A network failure comes out of send_command with the text of the command that
 * failed.
 */
#include <string_view>
#include <utility>
#include <vector>

#include "client/connection.h"
#include "client/connection_guard.h"
#include "client/eval_reply.h"
#include "client/evalsha_command.h"
#include "client/failure.h"
#include "client/redis_client.h"

namespace vorn {

ScriptResult RedisClient::eval_sha(const ScriptCall& call) {
    // Only counts and the digest: keys and arguments may identify users.
    records_.write(spdlog::level::debug, "eval_sha: keys={}, args={}, sha={}", call.keys.size(),
                   call.args.size(), call.sha);
    // A NOSCRIPT error reply leaves decode_eval_reply with its code, so eval_with_reload can
    // reload the script.
    return run([&](ConnectionGuard& lease) {
        const EvalshaCommand command(call.sha, call.keys, call.args);
        const ReplyPtr reply =
            send_command(lease, command.argc(), command.argv(), command.lengths(),
                         "Redis EVALSHA command failed (Network error?)");
        return decode_eval_reply(*reply, options_.parse_error);
    });
}

ScriptResult RedisClient::eval_sha_asking(const ScriptCall& call) {
    records_.write(spdlog::level::debug, "eval_sha after ASKING: keys={}, args={}, sha={}",
                   call.keys.size(), call.args.size(), call.sha);
    return run([&](ConnectionGuard& lease) {
        static const char* const asking_argv[] = {"ASKING"};
        static const std::size_t asking_lengths[] = {6};
        // Built before ASKING is sent, so an allocation failure here cannot come between ASKING
        // and EVALSHA.
        const EvalshaCommand command(call.sha, call.keys, call.args);
        const ReplyPtr asked = send_command(lease, 1, asking_argv, asking_lengths,
                                            "Redis ASKING command failed (Network error?)");
        // EVALSHA is then not sent; the failure keeps the parsed code, so callers can tell it
        // apart without reading text.
        if (asked->type == REDIS_REPLY_ERROR) {
            ReplyError error = options_.parse_error(std::string_view(asked->str, asked->len));
            const std::string text = "ASKING error: " + error.text;
            throw CommandFailure(FailureKind::reply, text, std::move(error));
        }
        // The node honours ASKING for the next command on this connection only.
        const ReplyPtr reply =
            send_command(lease, command.argc(), command.argv(), command.lengths(),
                         "Redis EVALSHA command failed (Network error?)");
        return decode_eval_reply(*reply, options_.parse_error);
    });
}

}  // namespace vorn
