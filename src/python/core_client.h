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
#include <string>
#include <string_view>

#include "client/redis_client.h"

namespace vorn {

class CoreClient : public RedisClient {
public:
    // Checks the settings, installs logging, then opens pool_size
    // connections one after another; throws "Redis Connection Failed:
    // <reason>" when a connect fails, after closing those already open.
    CoreClient(const std::string& host, int port, std::size_t pool_size, int timeout_ms,
               const std::string& log_file, bool enable_console_logging);

    // The status text, or "UNKNOWN" for any other answer (an error reply too).
    std::string ping();
};

// _vorn_core's options for these settings, before logging is set up.
ClientOptions core_options(const std::string& host, int port, std::size_t pool_size,
                           int timeout_ms);

// An error reply read as parse_reply_error reads it, except that any text
// mentioning NOSCRIPT is a lost script.
ReplyError core_reply_error(std::string_view text);

}  // namespace vorn
