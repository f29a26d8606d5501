#include "client/connect_sequence.h"

#include <mutex>
#include <stdexcept>

namespace vorn {

namespace {

const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

TlsContextPtr make_tls_context(const TlsOptions& tls) {
    if (!tls.enabled) {
        return nullptr;
    }
    static std::once_flag openssl_ready;
    std::call_once(openssl_ready, [] { redisInitOpenSSL(); });
    redisSSLOptions ssl_options{};
    ssl_options.cacert_filename = or_null(tls.ca_file);
    ssl_options.capath = or_null(tls.ca_path);
    ssl_options.cert_filename = or_null(tls.cert_file);
    ssl_options.private_key_filename = or_null(tls.key_file);
    ssl_options.server_name = or_null(tls.server_name);
    ssl_options.verify_mode = tls.verify_peer ? REDIS_SSL_VERIFY_PEER : REDIS_SSL_VERIFY_NONE;
    redisSSLContextError error = REDIS_SSL_CTX_NONE;
    TlsContextPtr context(redisCreateSSLContextWithOptions(&ssl_options, &error));
    if (!context) {
        throw std::invalid_argument(std::string("TLS set-up failed: ") +
                                    redisSSLContextGetError(error));
    }
    return context;
}

std::vector<SetUpCommand> set_up_commands(const ClientOptions& options) {
    std::vector<SetUpCommand> commands;
    if (!options.password.empty()) {
        if (options.username.empty()) {
            commands.push_back({{"AUTH", options.password}, "AUTH"});
        } else {
            commands.push_back({{"AUTH", options.username, options.password}, "AUTH"});
        }
    }
    if (options.database != 0) {
        const std::string database = std::to_string(options.database);
        commands.push_back({{"SELECT", database}, "SELECT " + database});
    }
    return commands;
}

CommandFailure connect_failure(FailureKind kind, const std::string& reason) {
    return CommandFailure(kind, "Redis Connection Failed: " + reason, reason);
}

CommandFailure set_up_refused(const SetUpCommand& command, const redisReply& reply) {
    return connect_failure(FailureKind::reply,
                           command.step + " failed: " + std::string(reply.str, reply.len));
}

}  // namespace vorn
