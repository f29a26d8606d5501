#include "client/failure.h"
#include "client/hashed_key.h"
#include "client/redis_client.h"

namespace vorn {

ScriptResult RedisClient::eval_script(const ScriptCall& call) {
    return eval_with_reload(&RedisClient::eval_sha, call);
}

ScriptResult RedisClient::eval_script_asking(const ScriptCall& call) {
    return eval_with_reload(&RedisClient::eval_sha_asking, call);
}

ScriptResult RedisClient::eval_with_reload(EvalSha eval_sha, const ScriptCall& call) {
    const ScriptKeys hashed = hashed_keys(call.key_prefix, call.keys);
    const ScriptCall hashed_call{call.sha, hashed, call.args};
    try {
        return (this->*eval_sha)(hashed_call);
    } catch (const CommandFailure& failure) {
        if (failure.code() != ErrorCode::noscript) {
            throw;
        }
    }
    // The server has lost the script (a restart, SCRIPT FLUSH): load it once
    // from its text and run it by the caller's digest again.
    records_.write(spdlog::level::warn, "NOSCRIPT received, re-loading script...");
    load_script(std::string(call.text));
    return (this->*eval_sha)(hashed_call);
}

}  // namespace vorn
