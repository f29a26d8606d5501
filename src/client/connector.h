// Connector: opens one blocking connection with the whole sequence the options
// ask for: TCP or unix socket, TLS handshake, AUTH, SELECT, reply timeout and
// the reply limits; once connected, the handshake and the log-in together
// within the reply timeout. Owns the TLS context shared by its connections.
// open() is safe for concurrent callers. Construction throws
// std::invalid_argument when the TLS files cannot be used; open() throws
// CommandFailure with "Redis Connection Failed: <reason>".
#pragma once

#include <memory>

#include "client/client_options.h"
#include "client/hiredis_handles.h"
#include "client/reply_deadline.h"
#include "client/tls_context.h"

namespace vorn {

class Connector {
public:
    explicit Connector(const ClientOptions& options);

    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;
    Connector(Connector&&) = delete;
    Connector& operator=(Connector&&) = delete;

    ContextPtr open() const;

private:
    void log_in(redisContext& connection, const Deadline& deadline) const;

    const ClientOptions& options_;
    std::unique_ptr<TlsContext> tls_;  // null without TLS
};

// Splits a timeout in milliseconds into seconds and microseconds, truncating
// toward zero.
timeval timeout_of(int timeout_ms);

}  // namespace vorn
