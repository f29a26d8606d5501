// ScriptRunner: a Lua state and the scripts compiled in it. Runs a script by
// its digest with KEYS and ARGV against the keyspace of one shard and
// returns its reply as Redis would: the script's value converted, or an
// error reply ("<error> script: <sha>, on @user_script:<line>."). A script
// that runs longer than the time limit is stopped with an error; the state
// stays usable. Not thread-safe: the engine lends it to one call at a time,
// under that call's shard lock. Throws only
// std::bad_alloc.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "embedded/commands.h"
#include "embedded/lua_sandbox.h"
#include "embedded/reply.h"
#include "embedded/script_cache.h"

namespace vorn {

class ScriptRunner {
public:
    // The engine's keys are split among `shard_count` shards.
    ScriptRunner(const ScriptCache& cache, int time_limit_ms, std::size_t shard_count);

    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // `text` may be null: the cache has the script, or NOSCRIPT is the reply.
    // The script's commands may only reach keys of shard `shard`, whose
    // keyspace `context` holds.
    Reply run(const std::string& sha, const std::string* text,
              const std::vector<std::string>& keys, const std::vector<std::string>& args,
              CommandContext& context, std::size_t shard);

    // The error reply of a script that does not compile, or a nil reply.
    static Reply compile_error(const std::string& text);

    // The shard a key belongs to.
    static std::size_t shard_of(const std::string& key, std::size_t shard_count);

private:
    static int redis_call(lua_State* lua);
    static int redis_pcall(lua_State* lua);
    static void time_hook(lua_State* lua, lua_Debug* debug);
    // Runs one command for redis.call or redis.pcall and pushes its reply;
    // true when that reply is an error to raise.
    bool call_command(lua_State* lua, bool raise) noexcept;
    Reply command_of_script(lua_State* lua);
    // Pushes the script's function; false (and `error` set) when there is none.
    bool push_function(const std::string& sha, const std::string* text, Reply& error);
    void set_array(const char* name, const std::vector<std::string>& values);
    Reply error_reply(const std::string& sha);

    const ScriptCache& cache_;
    unsigned long generation_;
    std::chrono::milliseconds time_limit_;
    std::size_t shard_count_;
    std::size_t shard_ = 0;  // that of the script running
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_;
    CommandContext* context_ = nullptr;
    LuaStatePtr lua_;
};

}  // namespace vorn
