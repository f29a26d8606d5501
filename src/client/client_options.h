// ClientOptions: every setting of a RedisClient in one place: where the server
// is, how to log in, TLS, timeouts, the retry policy, the circuit breaker,
// the pool and where records go. A plain value; validated() checks it and
// throws std::invalid_argument naming the first impossible setting.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace vorn {

constexpr std::size_t max_pool_size = 10000;

struct TlsOptions {
    bool enabled = false;
    std::string ca_file;      // PEM bundle of trusted authorities
    std::string ca_path;      // or a folder of them (c_rehash layout)
    std::string cert_file;    // client certificate, for servers that ask for one
    std::string key_file;     // its private key
    std::string server_name;  // sent as SNI
    bool verify_peer = true;
};

struct RetryPolicy {
    int max_attempts = 3;
    // The pause after the k-th failure is k times this.
    int step_ms = 50;
    // Every failure retried, error replies and timeouts included; otherwise
    // only failures to reach the server are (an error reply will not change,
    // and a retried timeout doubles the wait).
    bool retry_every_failure = true;
};

struct BreakerOptions {
    // How long calls may fail to reach the server with nothing answered in
    // between before the breaker opens; 0 turns the breaker off.
    int window_ms = 0;
    // While open, one call probes the server this long after the last failure.
    int cooldown_ms = 1000;
};

struct ClientOptions {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string unix_socket;  // when set, host and port are not used
    std::string username;     // empty: AUTH with the password alone
    std::string password;     // empty: no AUTH; never logged
    int database = 0;         // SELECTed when not 0
    TlsOptions tls;
    int connect_timeout_ms = 200;
    int reply_timeout_ms = 0;  // 0: wait for a reply as long as it takes
    std::size_t pool_size = 5;
    // Open every connection in the constructor; otherwise each on first need.
    bool connect_eagerly = true;
    RetryPolicy retry;
    BreakerOptions breaker;
    // Where records go; null: the process-wide default logger, fetched anew
    // for each record.
    std::shared_ptr<spdlog::logger> logger;
};

// Returns the options unchanged, or throws std::invalid_argument.
const ClientOptions& validated(const ClientOptions& options);

}  // namespace vorn
