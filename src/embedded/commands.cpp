/*
 * Holds the table of commands that scripts and direct calls may run. A name is looked up without
 * regard to case, its argument count is checked against Redis-style arity, and the handler is
 * dispatched. The same table tells the engine which arguments are keys.
 */
#include "embedded/commands.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vorn {

namespace {

using Handler = Reply (*)(CommandContext&, const CommandArgs&);

struct Command {
    std::string_view name;  // lower case
    // Redis's arity: the exact count of arguments with the name, or at least
    // minus that count when negative.
    int arity;
    Handler handler;
    KeyPositions keys;
};

// first is 0 for no keys, 1 alone for one key, or 1 onward for commands such as DEL that take
// several keys.
constexpr KeyPositions no_keys{0, false};
constexpr KeyPositions one_key{1, false};
constexpr KeyPositions every_key{1, true};

// Lookup is a linear scan that stops at the first match, so names must stay unique and lower case.
const Command commands[] = {
    {"del", -2, command_del, every_key},
    {"exists", -2, command_exists, every_key},
    {"pexpire", -3, command_pexpire, one_key},
    {"pexpireat", -3, command_pexpireat, one_key},
    {"pexpiretime", 2, command_pexpiretime, one_key},
    {"pttl", 2, command_pttl, one_key},
    {"type", 2, command_type, one_key},
    {"time", 1, command_time, no_keys},
    {"ping", -1, command_ping, no_keys},
    {"hget", 3, command_hget, one_key},
    {"hmget", -3, command_hmget, one_key},
    {"hset", -4, command_hset, one_key},
    {"hgetall", 2, command_hgetall, one_key},
    {"zadd", -4, command_zadd, one_key},
    {"zcard", 2, command_zcard, one_key},
    {"zcount", 4, command_zcount, one_key},
    {"zrange", -4, command_zrange, one_key},
    {"zrangebyscore", -4, command_zrangebyscore, one_key},
    {"zrevrangebyscore", -4, command_zrevrangebyscore, one_key},
    {"zrem", -3, command_zrem, one_key},
    {"zremrangebyrank", 4, command_zremrangebyrank, one_key},
    {"zremrangebyscore", 4, command_zremrangebyscore, one_key},
    {"zscore", 3, command_zscore, one_key},
};

const Command* find_command(std::string_view name) {
    // The longest name in the table is 16 characters. A longer name cannot match, and one over 20
    // would overrun the buffer, so it is rejected before copying.
    if (name.size() > 20) {
        return nullptr;
    }
    char lower[20];
    std::transform(name.begin(), name.end(), lower,
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view wanted(lower, name.size());
    for (const Command& command : commands) {
        if (command.name == wanted) {
            return &command;
        }
    }
    return nullptr;
}

}  // namespace

Reply run_command(CommandContext& context, const CommandArgs& argv) {
    const Command* command = argv.empty() ? nullptr : find_command(argv[0]);
    if (command == nullptr) {
        return Reply::error("ERR Unknown Redis command called from script");
    }
    const int count = static_cast<int>(argv.size());
    // The count includes the name. HGET has arity 3, so it needs exactly "hget k f". ZADD has
    // arity -4, so it needs at least "zadd k 1 m".
    if ((command->arity > 0 && count != command->arity) ||
        (command->arity < 0 && count < -command->arity)) {
        return Reply::error("ERR Wrong number of args calling Redis command from script");
    }
    return command->handler(context, argv);
}

KeyPositions key_positions(const std::string& name) {
    const Command* command = find_command(name);
    // An unknown name reports no keys, with first set to 0.
    return command == nullptr ? no_keys : command->keys;
}

}  // namespace vorn
