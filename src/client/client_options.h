// ClientOptions: every setting of a RedisClient in one place: where the server
// is, how to log in, TLS, timeouts, the retry policy, the circuit breaker,
// the pool and where records go. A plain value; validated() checks it and
// throws std::invalid_argument naming the first impossible setting.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "client/reply_error.h"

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
    int max_attempts = 2;
    // The pause after the k-th failure is k times this (see pause_after).
    int step_ms = 20;
    // Every failure retried, error replies and timeouts included; otherwise
    // only failures to reach the server are (an error reply will not change,
    // and a retried timeout doubles the wait).
    bool retry_every_failure = false;
};

// How the records of a client are kept: the level below which they are
// dropped, and a file they are appended to besides the logger (empty: none).
struct LogOptions {
    spdlog::level::level_enum level = spdlog::level::warn;
    std::string file;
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
    std::string client_name;  // CLIENT SETNAME on every connection when set
    TlsOptions tls;
    int connect_timeout_ms = 200;
    int reply_timeout_ms = 0;  // 0: wait for a reply as long as it takes
    std::size_t pool_size = 5;
    // A pooled connection given back at least this long ago is checked for
    // a close by the server (a system call) before its next command; one used
    // more recently is not, and if the server did close it, the command fails
    // to reach the server and is retried as any such failure. 0: every time.
    int idle_check_after_ms = 0;
    // Open every connection in the constructor; otherwise each on first need.
    bool connect_eagerly = false;
    // The async client: calls one connection carries at once, and how long a
    // call may wait for room on one (0: as long as it takes).
    std::size_t max_in_flight = 256;
    int queue_timeout_ms = 5000;
    RetryPolicy retry;
    BreakerOptions breaker;
    LogOptions log;
    // Where records go, built by the binding from `log`; null: nowhere.
    std::shared_ptr<spdlog::logger> logger;
    // How an error reply is read into its code; a binding may read some
    // replies its own way (it decides which are a lost script).
    ErrorParser parse_error = &parse_reply_error;
};

// Returns the options unchanged, or throws std::invalid_argument.
const ClientOptions& validated(const ClientOptions& options);

// Throws std::invalid_argument(message) unless a setting holds.
void require(bool holds, const char* message);

}  // namespace vorn
