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
    options.connect_eagerly = true;
    options.retry = {3, 50, true};
    options.breaker = {0, 0};
    options.parse_error = &core_reply_error;
    return options;
}

ReplyError core_reply_error(std::string_view text) {
    ReplyError error = parse_reply_error(text);
    if (text.find("NOSCRIPT") != std::string_view::npos) {
        error.code = ErrorCode::noscript;
    }
    return error;
}

namespace {

// The settings are checked before anything is logged or opened.
ClientOptions checked_with_logging(ClientOptions options, const std::string& log_file,
                                   bool enable_console_logging) {
    validated(options);
    init_logging(log_file, enable_console_logging);
    options.logger = default_logger_records();
    if (enable_console_logging) {
        options.logger->debug("Initializing RedisClient with pool_size={}", options.pool_size);
    }
    return options;
}

}  // namespace

CoreClient::CoreClient(const std::string& host, int port, std::size_t pool_size, int timeout_ms,
                       const std::string& log_file, bool enable_console_logging)
    : client_(std::make_unique<RedisClient>(
          checked_with_logging(core_options(host, port, pool_size, timeout_ms), log_file,
                               enable_console_logging))) {}

std::string CoreClient::ping() { return status_or_unknown(client_->ping()); }

std::string CoreClient::load_script(const std::string& script_content) {
    return client_->load_script(script_content);
}

std::vector<long long> CoreClient::eval_sha(const std::string& script_sha,
                                            const std::vector<std::string>& keys,
                                            const std::vector<long long>& args) {
    return client_->eval_sha(script_sha, keys, args);
}

std::vector<long long> CoreClient::eval_script(const std::string& script_sha,
                                               const std::string& script_content,
                                               const std::vector<std::string>& keys,
                                               const std::vector<long long>& args,
                                               const std::string& key_prefix) {
    return client_->eval_script(script_sha, script_content, keys, args, key_prefix);
}

}  // namespace vorn
