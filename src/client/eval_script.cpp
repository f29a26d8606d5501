#include <stdexcept>
#include <string_view>

#include "client/hashed_key.h"
#include "client/redis_client.h"

namespace vorn {

std::vector<long long> RedisClient::eval_script(const std::string& script_sha,
                                                const std::string& script_content,
                                                const std::vector<std::string>& keys,
                                                const std::vector<long long>& args,
                                                const std::string& key_prefix) {
    const std::vector<std::string> hashed = hashed_keys(key_prefix, keys);
    try {
        return eval_sha(script_sha, hashed, args);
    } catch (const std::runtime_error& error) {
        if (std::string_view(error.what()) != "NOSCRIPT") {
            throw;
        }
    }
    // The server has lost the script (a restart, SCRIPT FLUSH): load it once
    // from its text and run it by the caller's digest again.
    records_.write(spdlog::level::warn, "NOSCRIPT received, re-loading script...");
    load_script(script_content);
    return eval_sha(script_sha, hashed, args);
}

}  // namespace vorn
