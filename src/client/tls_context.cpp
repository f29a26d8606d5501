/*
 * Builds an OpenSSL client context from TlsOptions: TLS 1.2 at least, the trusted authorities, an
 * optional client certificate and key, and peer verification on or off. For each connection it
 * makes a session that carries SNI and the name the certificate must match. The deadline overload
 * makes the socket non-blocking, lets redisInitiateSSL take the session, then drives
 * SSL_do_handshake itself, polling the socket until the handshake ends or the deadline passes. The
 * other overload leaves the handshake to hiredis. Failures while building the context throw
 * std::invalid_argument; failures on a connection return false with REDIS_ERR_IO or
 * REDIS_ERR_TIMEOUT left in the connection.
 */
#include "client/tls_context.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis_ssl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

namespace vorn {

namespace {

// ERR_get_error takes the earliest queued error as the reason; the rest of the queue is cleared so
// it cannot surface in a later, unrelated failure.
[[noreturn]] void set_up_failed(const std::string& what) {
    const unsigned long error = ERR_get_error();
    std::string reason = what;
    if (error != 0) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        reason += ": ";
        reason += text;
    }
    ERR_clear_error();
    throw std::invalid_argument("TLS set-up failed: " + reason);
}

// The buffer is sized for IPv6 and so fits IPv4 too. An address literal gets no SNI and is checked
// as an IP, never as a host name.
bool is_address(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void set_error(redisContext& connection, const std::string& text) {
    set_connection_error(connection, REDIS_ERR_IO, text);
}

// hiredis runs a blocking handshake in one SSL_connect, whose reads are each
// bounded by the socket timeout but not as a whole. While one lives, the
// connection is non-blocking, so hiredis only starts the handshake and this
// process drives it with the deadline.
class NonBlockingWhile {
public:
    // The socket's own flags are saved so the destructor restores them exactly. Clearing
    // REDIS_BLOCK makes hiredis treat the context as non-blocking too, and both are undone on
    // every return path.
    explicit NonBlockingWhile(redisContext& connection)
        : connection_(connection), flags_(fcntl(connection.fd, F_GETFL)) {
        fcntl(connection.fd, F_SETFL, flags_ | O_NONBLOCK);
        connection_.flags &= ~REDIS_BLOCK;
    }
    ~NonBlockingWhile() {
        fcntl(connection_.fd, F_SETFL, flags_);
        connection_.flags |= REDIS_BLOCK;
    }

    NonBlockingWhile(const NonBlockingWhile&) = delete;
    NonBlockingWhile& operator=(const NonBlockingWhile&) = delete;
    NonBlockingWhile(NonBlockingWhile&&) = delete;
    NonBlockingWhile& operator=(NonBlockingWhile&&) = delete;

private:
    redisContext& connection_;
    int flags_;
};

// Why a handshake step failed, in words a user can act on.
std::string handshake_error(SSL* session, int result) {
    // SSL_get_error reads the error queue, so it runs before the queue is cleared. The three
    // reasons checked are those seen when plain Redis text is parsed as a TLS record, which is why
    // they get the plain-port hint.
    const int error = SSL_get_error(session, result);
    const unsigned long queued = ERR_peek_last_error();
    if (error == SSL_ERROR_SSL && queued != 0) {
        const int reason = ERR_GET_REASON(queued);
        ERR_clear_error();
        if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
            reason == SSL_R_UNEXPECTED_RECORD) {
            return "the server did not answer in TLS (is it a plain, non-TLS port?)";
        }
        const char* text = ERR_reason_error_string(queued);
        return text ? text : "TLS protocol error";
    }
    ERR_clear_error();
    // drive_handshake zeroes errno before each step, so a nonzero errno here belongs to this step;
    // a zero errno means the peer hung up.
    if (error == SSL_ERROR_SYSCALL && errno != 0) {
        return std::string("TLS handshake: ") + std::strerror(errno);
    }
    return "the server closed the connection during the TLS handshake (is it a plain, non-TLS "
           "port?)";
}

std::string handshake_failure(SSL* session, int result) {
    // A certificate the verifier rejected is reported by its own reason rather than as the generic
    // protocol error it also causes.
    const long verdict = SSL_get_verify_result(session);
    if (verdict != X509_V_OK) {
        ERR_clear_error();
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
    }
    return handshake_error(session, result);
}

bool drive_handshake(redisContext& connection, SSL* session, const Deadline& deadline) {
    for (;;) {
        // Cleared before each step so SSL_get_error and errno describe only this step's outcome.
        ERR_clear_error();
        errno = 0;
        const int result = SSL_do_handshake(session);
        if (result == 1) {
            return true;
        }
        const int error = SSL_get_error(session, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // WANT_READ waits for POLLIN and WANT_WRITE for POLLOUT; the loop then retries the
            // step, all under one deadline.
            if (!wait_for_socket(connection, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                 deadline)) {
                // Only the timeout text is replaced; a poll failure keeps its "poll failed" text.
                if (connection.err == REDIS_ERR_TIMEOUT) {
                    // A plain server reads the greeting as a command and waits
                    // for the rest of its line.
                    set_connection_error(connection, REDIS_ERR_TIMEOUT,
                                         "no reply within " +
                                             std::to_string(deadline.timeout_ms()) +
                                             " ms (a hung server, or a plain, non-TLS port)");
                }
                return false;
            }
            continue;
        }
        set_error(connection, handshake_failure(session, result));
        return false;
    }
}

}  // namespace

TlsContext::TlsContext(const TlsOptions& tls, const std::string& host)
    : context_(SSL_CTX_new(TLS_client_method())),
      expected_name_(tls.server_name.empty() ? host : tls.server_name),
      expected_is_address_(is_address(expected_name_)),
      verify_(tls.verify_peer) {
    if (!context_) {
        set_up_failed("no OpenSSL context");
    }
    SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
    // An empty option means "not given". When neither a CA file nor a CA path is given, the
    // system's default authorities are loaded instead.
    const char* ca_file = tls.ca_file.empty() ? nullptr : tls.ca_file.c_str();
    const char* ca_path = tls.ca_path.empty() ? nullptr : tls.ca_path.c_str();
    if (ca_file || ca_path) {
        if (SSL_CTX_load_verify_locations(context_.get(), ca_file, ca_path) != 1) {
            set_up_failed("cannot load the trusted authorities");
        }
    } else if (SSL_CTX_set_default_verify_paths(context_.get()) != 1) {
        set_up_failed("cannot load the system's trusted authorities");
    }
    if (!tls.cert_file.empty() &&
        SSL_CTX_use_certificate_chain_file(context_.get(), tls.cert_file.c_str()) != 1) {
        set_up_failed("cannot load the client certificate");
    }
    if (!tls.key_file.empty() &&
        SSL_CTX_use_PrivateKey_file(context_.get(), tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        set_up_failed("cannot load the client key");
    }
    // With verify_peer off, new_session also sets no name check, so neither the chain nor the name
    // is checked.
    SSL_CTX_set_verify(context_.get(), verify_ ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
}

std::unique_ptr<SSL, SslDeleter> TlsContext::new_session(redisContext& connection) const {
    std::unique_ptr<SSL, SslDeleter> session(SSL_new(context_.get()));
    if (!session) {
        set_error(connection, "TLS session could not be created");
        return nullptr;
    }
    // SNI carries host names only, never addresses.
    if (!expected_is_address_ && !SSL_set_tlsext_host_name(session.get(), expected_name_.c_str())) {
        set_error(connection, "TLS server name could not be set");
        return nullptr;
    }
    if (verify_) {
        X509_VERIFY_PARAM* checks = SSL_get0_param(session.get());
        // Flags 0 keep OpenSSL's default host-name matching rules.
        const int named = expected_is_address_
                              ? X509_VERIFY_PARAM_set1_ip_asc(checks, expected_name_.c_str())
                              : X509_VERIFY_PARAM_set1_host(checks, expected_name_.c_str(), 0);
        if (named != 1) {
            set_error(connection, "TLS server name could not be checked");
            return nullptr;
        }
    }
    return session;
}

bool TlsContext::handshake(redisContext& connection, const Deadline& deadline) const {
    std::unique_ptr<SSL, SslDeleter> session = new_session(connection);
    if (!session) {
        return false;
    }
    // Lives until handshake returns, so the socket stays non-blocking through drive_handshake and
    // is made blocking again afterwards.
    const NonBlockingWhile non_blocking(connection);
    if (redisInitiateSSL(&connection, session.get()) != REDIS_OK) {
        // hiredis's own words may be "(null)": the reason, from the session.
        set_error(connection, handshake_failure(session.get(), -1));
        return false;  // hiredis did not take the session: it is freed here
    }
    // The connection owns the session now, and frees it with itself.
    return drive_handshake(connection, session.release(), deadline);
}

}  // namespace vorn

namespace vorn {

// No deadline: hiredis runs the whole handshake in one blocking call. If redisInitiateSSL refuses
// the session, the unique_ptr frees it here.
bool TlsContext::handshake(redisContext& connection) const {
    std::unique_ptr<SSL, SslDeleter> session = new_session(connection);
    if (!session || redisInitiateSSL(&connection, session.get()) != REDIS_OK) {
        return false;
    }
    (void)session.release();  // the connection owns it now
    return true;
}

}  // namespace vorn
