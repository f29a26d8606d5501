// The one owning wrapper for each hiredis resource: a connection context, a
// reply tree and a TLS context. Nothing else calls redisFree,
// freeReplyObject or redisFreeSSLContext.
#pragma once

#include <memory>

#include <hiredis/hiredis.h>
#include <hiredis/hiredis_ssl.h>

namespace vorn {

struct ContextDeleter {
    void operator()(redisContext* context) const noexcept { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
    void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct TlsContextDeleter {
    void operator()(redisSSLContext* context) const noexcept { redisFreeSSLContext(context); }
};
using TlsContextPtr = std::unique_ptr<redisSSLContext, TlsContextDeleter>;

}  // namespace vorn
