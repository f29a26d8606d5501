// The commands the embedded engine runs for scripts, with Redis's arguments,
// replies and errors: DEL EXISTS PEXPIRE PEXPIREAT PEXPIRETIME PTTL TYPE TIME PING,
// HGET HMGET HSET HGETALL, ZADD ZCARD ZCOUNT ZRANGE ZRANGEBYSCORE
// ZREVRANGEBYSCORE ZREM ZREMRANGEBYRANK ZREMRANGEBYSCORE ZSCORE. Failures are error replies;
// nothing throws but std::bad_alloc. The caller holds the lock of the keys'
// shard.
#pragma once

#include <string>
#include <vector>

#include "embedded/engine_clock.h"
#include "embedded/keyspace.h"
#include "embedded/reply.h"

namespace vorn {

using CommandArgs = std::vector<std::string>;

struct CommandContext {
    Keyspace& keys;
    // A script sees keys expire as of the time it started, as Redis's do.
    long long now_ms;
    const EngineClock& clock;
};

// Runs argv[0] (any case) with its arguments.
Reply run_command(CommandContext& context, const CommandArgs& argv);

// Which argument positions of a command name keys: all from `first` on, or
// `first` alone. Used to keep a script to the keys of its shard.
struct KeyPositions {
    std::size_t first = 0;  // 0: the command takes no key
    bool all_from_first = false;
};
KeyPositions key_positions(const std::string& name);

// For the command files: the value of a key of one type.
template <typename Value>
Value* find_value(CommandContext& context, const std::string& key, bool& wrong_type) {
    wrong_type = false;
    StoredKey* stored = context.keys.find(key, context.now_ms);
    if (stored == nullptr) {
        return nullptr;
    }
    Value* value = std::get_if<Value>(&stored->value);
    wrong_type = value == nullptr;
    return value;
}

// The value of a key of one type, added empty when the key is absent.
template <typename Value>
Value* value_for_write(CommandContext& context, const std::string& key, bool& wrong_type) {
    Value* value = find_value<Value>(context, key, wrong_type);
    if (value == nullptr && !wrong_type) {
        value = &std::get<Value>(context.keys.add(key, StoredKey{Value{}, -1}, context.now_ms).value);
    }
    return value;
}

// The command handlers, by family.
Reply command_del(CommandContext& context, const CommandArgs& argv);
Reply command_exists(CommandContext& context, const CommandArgs& argv);
Reply command_pexpire(CommandContext& context, const CommandArgs& argv);
Reply command_pexpireat(CommandContext& context, const CommandArgs& argv);
Reply command_pexpiretime(CommandContext& context, const CommandArgs& argv);
Reply command_pttl(CommandContext& context, const CommandArgs& argv);
Reply command_type(CommandContext& context, const CommandArgs& argv);
Reply command_time(CommandContext& context, const CommandArgs& argv);
Reply command_ping(CommandContext& context, const CommandArgs& argv);
Reply command_hget(CommandContext& context, const CommandArgs& argv);
Reply command_hmget(CommandContext& context, const CommandArgs& argv);
Reply command_hset(CommandContext& context, const CommandArgs& argv);
Reply command_hgetall(CommandContext& context, const CommandArgs& argv);
Reply command_zadd(CommandContext& context, const CommandArgs& argv);
Reply command_zcard(CommandContext& context, const CommandArgs& argv);
Reply command_zcount(CommandContext& context, const CommandArgs& argv);
Reply command_zrange(CommandContext& context, const CommandArgs& argv);
Reply command_zrangebyscore(CommandContext& context, const CommandArgs& argv);
Reply command_zrevrangebyscore(CommandContext& context, const CommandArgs& argv);
Reply command_zrem(CommandContext& context, const CommandArgs& argv);
Reply command_zremrangebyrank(CommandContext& context, const CommandArgs& argv);
Reply command_zremrangebyscore(CommandContext& context, const CommandArgs& argv);
Reply command_zscore(CommandContext& context, const CommandArgs& argv);

}  // namespace vorn
