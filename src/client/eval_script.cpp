#include "client/failure.h"
#include "client/hashed_key.h"
#include "client/redis_client.h"

namespace vorn {

std::vector<long long> RedisClient::eval_script(const std::string& script_sha,
                                                const std::string& script_content,
                                                const std::vector<std::string>& keys,
                                                const std::vector<long long>& args,
                                                const std::string& key_prefix) {
    return eval_with_reload(&RedisClient::eval_sha, script_sha, script_content,
                            hashed_keys(key_prefix, keys), args);
}

std::vector<long long> RedisClient::eval_script_asking(const std::string& script_sha,
                                                       const std::string& script_content,
                                                       const std::vector<std::string>& keys,
                                                       const std::vector<long long>& args,
                                                       const std::string& key_prefix) {
    return eval_with_reload(&RedisClient::eval_sha_asking, script_sha, script_content,
                            hashed_keys(key_prefix, keys), args);
}

std::vector<long long> RedisClient::eval_with_reload(EvalSha eval_sha,
                                                     const std::string& script_sha,
                                                     const std::string& script_content,
                                                     const std::vector<std::string>& hashed_keys,
                                                     const std::vector<long long>& args) {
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
