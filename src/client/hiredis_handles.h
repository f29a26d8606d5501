// The one owning wrapper for each hiredis resource: a connection context and a
// reply tree. Nothing else calls redisFree or freeReplyObject. (An async context is the exception:
// hiredis frees it itself when it fails, so AsyncConnection follows its life
// through hiredis's callbacks.)
#pragma once

#include <memory>

#include <hiredis/hiredis.h>

namespace vorn {

struct ContextDeleter {
    void operator()(redisContext* context) const noexcept { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
    void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

}  // namespace vorn
