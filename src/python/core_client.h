// CoreClient: what _vorn_core.RedisClient is: the native RedisClient with
// _vorn_core's fixed settings: a pool opened whole at construction, a
// connect timeout and nothing else, three attempts for every failure
// (pausing 50 and 100 ms), records through the process-wide "vorn" logger
// that each construction installs, a PING that answers "UNKNOWN" for any
// reply but a status, and any error reply that mentions NOSCRIPT taken for a
// lost script. Safe for concurrent callers; failures are std::runtime_error
// (CommandFailure) with the client's texts, impossible settings
// std::invalid_argument.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "client/redis_client.h"

namespace vorn {

class CoreClient {
public:
    // Checks the settings, installs logging, then opens pool_size
    // connections one after another; throws "Redis Connection Failed:
    // <reason>" when a connect fails, after closing those already open.
    CoreClient(const std::string& host, int port, std::size_t pool_size, int timeout_ms,
               const std::string& log_file, bool enable_console_logging);

    std::string ping();
    std::string load_script(const std::string& script_content);
    std::vector<long long> eval_sha(const std::string& script_sha,
                                    const std::vector<std::string>& keys,
                                    const std::vector<long long>& args);
    std::vector<long long> eval_script(const std::string& script_sha,
                                       const std::string& script_content,
                                       const std::vector<std::string>& keys,
                                       const std::vector<long long>& args,
                                       const std::string& key_prefix);

    RedisClient& native() noexcept { return *client_; }

private:
    std::unique_ptr<RedisClient> client_;
};

// _vorn_core's options for these settings, before logging is set up.
ClientOptions core_options(const std::string& host, int port, std::size_t pool_size,
                           int timeout_ms);

// An error reply read as parse_reply_error reads it, except that any text
// mentioning NOSCRIPT is a lost script.
ReplyError core_reply_error(std::string_view text);

}  // namespace vorn
