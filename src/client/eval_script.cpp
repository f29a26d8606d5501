#include "client/failure.h"
#include "client/hashed_key.h"
#include "client/redis_client.h"

namespace vorn {

ScriptResult RedisClient::eval_script(const std::string& script_sha,
                                      const std::string& script_content, const ScriptKeys& keys,
                                      const ScriptArgs& args, const std::string& key_prefix) {
    return eval_with_reload(&RedisClient::eval_sha, script_sha, script_content,
                            hashed_keys(key_prefix, keys), args);
}

ScriptResult RedisClient::eval_script_asking(const std::string& script_sha,
                                             const std::string& script_content,
                                             const ScriptKeys& keys, const ScriptArgs& args,
                                             const std::string& key_prefix) {
    return eval_with_reload(&RedisClient::eval_sha_asking, script_sha, script_content,
                            hashed_keys(key_prefix, keys), args);
}

ScriptResult RedisClient::eval_with_reload(EvalSha eval_sha, const std::string& script_sha,
                                           const std::string& script_content,
                                           const ScriptKeys& hashed_keys, const ScriptArgs& args) {
    try {
        return (this->*eval_sha)(script_sha, hashed_keys, args);
    } catch (const CommandFailure& failure) {
        if (failure.code() != ErrorCode::noscript) {
            throw;
        }
    }
    // The server has lost the script (a restart, SCRIPT FLUSH): load it once
    // from its text and run it by the caller's digest again.
    records_.write(spdlog::level::warn, "NOSCRIPT received, re-loading script...");
    load_script(script_content);
    return (this->*eval_sha)(script_sha, hashed_keys, args);
}

}  // namespace vorn
