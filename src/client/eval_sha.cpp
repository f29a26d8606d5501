#include <vector>

#include "client/connection.h"
#include "client/connection_guard.h"
#include "client/eval_reply.h"
#include "client/evalsha_command.h"
#include "client/redis_client.h"

namespace vorn {

std::vector<long long> RedisClient::eval_sha(const std::string& script_sha,
                                             const std::vector<std::string>& keys,
                                             const std::vector<long long>& args) {
    // Only counts and the digest: keys and arguments may identify users.
    records_.write(spdlog::level::debug, "eval_sha: keys={}, args={}, sha={}", keys.size(), args.size(),
        script_sha);
    return run([&] {
        ConnectionGuard lease(*this);
        const EvalshaCommand command(script_sha, keys, args);
        const ReplyPtr reply =
            send_command(lease, command.argc(), command.argv(), command.lengths(),
                         "Redis EVALSHA command failed (Network error?)");
        return decode_eval_reply(*reply);
    });
}

}  // namespace vorn
