// The one owning wrapper for each hiredis resource: a connection context, a
// reply tree and a formatted command. Nothing else calls redisFree,
// freeReplyObject or redisFreeCommand. (An async context is the exception:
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

struct CommandTextDeleter {
    void operator()(char* command) const noexcept { redisFreeCommand(command); }
};
using CommandTextPtr = std::unique_ptr<char, CommandTextDeleter>;

}  // namespace vorn
