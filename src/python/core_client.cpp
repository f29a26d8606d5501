/*
 * Builds _vorn_core's fixed ClientOptions and constructs the RedisClient base from them. The
 * settings are checked and logging is installed inside the base's initializer, so both happen
 * before any connection opens.
 */
#include "python/core_client.h"

#include "python/core_logging.h"

namespace vorn {

ClientOptions core_options(const std::string& host, int port, std::size_t pool_size,
                           int timeout_ms) {
    ClientOptions options;
    options.host = host;
    options.port = port;
    options.pool_size = pool_size;
    options.connect_timeout_ms = timeout_ms;
    options.reply_timeout_ms = 0;
    options.idle_check_after_ms = 0;  // every connection checked before each use
    options.connect_eagerly = true;
    options.retry = {3, 50, true};
    options.breaker = {0, 0};
    options.parse_error = &core_reply_error;
    return options;
}

ReplyError core_reply_error(std::string_view text) {
    ReplyError error = parse_reply_error(text);
    // Example: "ERR NOSCRIPT No matching script" becomes noscript whatever code parse_reply_error
    // gave it, since the text is searched anywhere.
    if (text.find("NOSCRIPT") != std::string_view::npos) {
        error.code = ErrorCode::noscript;
    }
    return error;
}

namespace {

// The settings are checked before anything is logged or opened.
ClientOptions checked_with_logging(ClientOptions options, const std::string& log_file,
                                   bool enable_console_logging) {
    // Throws before init_logging replaces the process logger, so rejected settings leave the
    // current logging in place.
    validated(options);
    init_logging(log_file, enable_console_logging);
    // A forwarder to whatever default logger is installed, not the one just made.
    options.logger = default_logger_records();
    if (enable_console_logging) {
        options.logger->debug("Initializing RedisClient with pool_size={}", options.pool_size);
    }
    return options;
}

}  // namespace

CoreClient::CoreClient(const std::string& host, int port, std::size_t pool_size, int timeout_ms,
                       const std::string& log_file, bool enable_console_logging)
    : RedisClient(checked_with_logging(core_options(host, port, pool_size, timeout_ms), log_file,
                                       enable_console_logging)) {}

std::string CoreClient::ping() { return status_or_unknown(RedisClient::ping()); }

}  // namespace vorn
