#include "client/tls_context.h"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <hiredis/hiredis_ssl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace vorn {

namespace {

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

bool is_address(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void set_error(redisContext& connection, const std::string& text) {
    connection.err = REDIS_ERR_IO;
    const std::size_t length = std::min(text.size(), sizeof connection.errstr - 1);
    text.copy(connection.errstr, length);
    connection.errstr[length] = '\0';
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
    SSL_CTX_set_verify(context_.get(), verify_ ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
}

bool TlsContext::handshake(redisContext& connection) const {
    std::unique_ptr<SSL, SslDeleter> session(SSL_new(context_.get()));
    if (!session) {
        set_error(connection, "TLS session could not be created");
        return false;
    }
    // SNI carries host names only, never addresses.
    if (!expected_is_address_ && !SSL_set_tlsext_host_name(session.get(), expected_name_.c_str())) {
        set_error(connection, "TLS server name could not be set");
        return false;
    }
    if (verify_) {
        X509_VERIFY_PARAM* checks = SSL_get0_param(session.get());
        const int named = expected_is_address_
                              ? X509_VERIFY_PARAM_set1_ip_asc(checks, expected_name_.c_str())
                              : X509_VERIFY_PARAM_set1_host(checks, expected_name_.c_str(), 0);
        if (named != 1) {
            set_error(connection, "TLS server name could not be checked");
            return false;
        }
    }
    if (redisInitiateSSL(&connection, session.get()) != REDIS_OK) {
        const long verdict = SSL_get_verify_result(session.get());
        if (verdict != X509_V_OK) {
            set_error(connection, std::string("certificate verify failed: ") +
                                      X509_verify_cert_error_string(verdict));
        }
        return false;  // hiredis did not take the session: it is freed here
    }
    (void)session.release();  // the connection owns it now
    return true;
}

}  // namespace vorn
