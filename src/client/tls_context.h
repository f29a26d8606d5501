// TlsContext: the OpenSSL context of one client (trusted authorities, client
// certificate, verification) and the TLS handshake on a connection hiredis has
// opened. With verification on, the server's certificate must chain to a
// trusted authority and name the server (its host, or tls.server_name when
// given): a name for a host name, an IP address entry for an address.
// Owns the SSL_CTX; a session, once its handshake succeeds, belongs to the
// connection. Thread-safe after construction. Construction throws
// std::invalid_argument "TLS set-up failed: <reason>".
#pragma once

#include <memory>
#include <string>

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>

#include "client/client_options.h"
#include "client/reply_deadline.h"

namespace vorn {

struct SslContextDeleter {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct SslDeleter {
    void operator()(SSL* session) const noexcept { SSL_free(session); }
};

class TlsContext {
public:
    TlsContext(const TlsOptions& tls, const std::string& host);

    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    TlsContext(TlsContext&&) = delete;
    TlsContext& operator=(TlsContext&&) = delete;

    // Runs the handshake on a freshly opened connection, by the deadline.
    // Returns false, with the reason in connection.errstr, when it fails.
    bool handshake(redisContext& connection, const Deadline& deadline) const;
    // On a non-blocking connection (the async client's): starts the
    // handshake, which hiredis then carries on as the event loop reports the
    // socket ready. Returns false, with the reason in connection.errstr, when
    // it cannot be started.
    bool handshake(redisContext& connection) const;

private:
    // A session that will check the server's name; null with the reason in
    // connection.errstr.
    std::unique_ptr<SSL, SslDeleter> new_session(redisContext& connection) const;

    std::unique_ptr<SSL_CTX, SslContextDeleter> context_;
    std::string expected_name_;  // the name or address the certificate must carry
    bool expected_is_address_ = false;
    bool verify_;
};

}  // namespace vorn
