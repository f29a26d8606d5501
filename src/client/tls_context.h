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

    // Runs the handshake on a freshly opened connection. Returns false, with
    // the reason in connection.errstr, when it fails.
    bool handshake(redisContext& connection) const;

private:
    std::unique_ptr<SSL_CTX, SslContextDeleter> context_;
    std::string expected_name_;  // the name or address the certificate must carry
    bool expected_is_address_ = false;
    bool verify_;
};

}  // namespace vorn
