/*
 * Runs scripts in one sandboxed Lua state. run places the error handler at stack index 1, pushes
 * the compiled function (compiling it on first use and keeping it in a registry table keyed by
 * digest), fills KEYS and ARGV, and calls it under an instruction-count hook that enforces the
 * deadline. Inside the script, redis.call and redis.pcall go through call_command, which checks
 * that each key belongs to the running shard and runs the command against the lent context. Error
 * objects are tables {err, source, line} that error_reply turns into a Redis error text.
 */
#include "embedded/script_runner.h"

#include <cstring>
#include <new>

extern "C" {
#include <lauxlib.h>
}

#include "cluster/key_slot.h"
#include "embedded/lua_conversions.h"
#include "embedded/number_text.h"

namespace vorn {

namespace {

const char* const functions_registry_name = "vorn.functions";
const char* const runner_registry_name = "vorn.runner";
const char* const chunk_name = "@user_script";
// How many Lua instructions run between looks at the clock.
constexpr int instructions_per_time_check = 10000;

// Gives an error object the place it was raised, as a table {err, source,
// line}; a plain value becomes "ERR <value>".
int locate_error(lua_State* lua) {
    // Level 1 is the function that raised the error.
    lua_Debug place;
    bool located = lua_getstack(lua, 1, &place) && lua_getinfo(lua, "Sl", &place);
    // Raised by a C function (error, redis.call): the place is its caller.
    if (located && std::strcmp(place.what, "C") == 0) {
        located = lua_getstack(lua, 2, &place) && lua_getinfo(lua, "Sl", &place);
    }
    // Anything but a table is wrapped as {err = "ERR <value>"}. A number converts as a string;
    // other values give their type name, so error(nil) becomes "ERR nil".
    if (!lua_istable(lua, 1)) {
        const char* text = lua_isstring(lua, 1) ? lua_tostring(lua, 1) : luaL_typename(lua, 1);
        lua_pushfstring(lua, "ERR %s", text);
        lua_createtable(lua, 0, 3);
        lua_insert(lua, -2);
        lua_setfield(lua, -2, "err");
        lua_replace(lua, 1);
    }
    // Drops the stack's extra values so that the wrapped or original table at index 1 is the one
    // returned.
    lua_settop(lua, 1);
    if (located) {
        lua_pushstring(lua, place.source);
        lua_setfield(lua, 1, "source");
        lua_pushinteger(lua, place.currentline);
        lua_setfield(lua, 1, "line");
    }
    return 1;
}

std::string string_field(lua_State* lua, int table, const char* name, bool& found) {
    lua_getfield(lua, table, name);
    // lua_isstring also accepts numbers, which is how the integer "line" field is read back as
    // text.
    found = lua_isstring(lua, -1) != 0;
    std::string text = found ? lua_tostring(lua, -1) : "";
    lua_pop(lua, 1);
    return text;
}

}  // namespace

ScriptRunner::ScriptRunner(const ScriptCache& cache, int time_limit_ms, std::size_t shard_count)
    : cache_(cache),
      generation_(cache.generation()),
      time_limit_(time_limit_ms),
      shard_count_(shard_count) {
    // The registry keeps a pointer to this runner because the time hook receives no upvalue and
    // must find it from the state alone.
    lua_ = make_sandbox({this, redis_call, redis_pcall, &stopping_});
    lua_State* lua = lua_.get();
    lua_newtable(lua);
    lua_setfield(lua, LUA_REGISTRYINDEX, functions_registry_name);
    lua_pushlightuserdata(lua, this);
    lua_setfield(lua, LUA_REGISTRYINDEX, runner_registry_name);
}

std::size_t ScriptRunner::shard_of(const std::string& key, std::size_t shard_count) {
    // For example, a key whose slot is 100 falls in shard 4 of 8.
    return static_cast<std::size_t>(key_slot(key)) % shard_count;
}

Reply ScriptRunner::compile_error(const std::string& text) {
    // A separate state leaves this runner's compiled functions and globals untouched by the trial
    // compile.
    LuaStatePtr scratch(luaL_newstate());
    if (!scratch) {
        throw std::bad_alloc();
    }
    if (luaL_loadbuffer(scratch.get(), text.data(), text.size(), chunk_name) == 0) {
        return Reply::nil();
    }
    return Reply::error(std::string("ERR Error compiling script (new function): ") +
                        lua_tostring(scratch.get(), -1));
}

bool ScriptRunner::push_function(const std::string& sha, const std::string* text, Reply& error) {
    lua_State* lua = lua_.get();
    // Compares against the generation seen last, so a flush by another thread is noticed on this
    // runner's next call.
    if (generation_ != cache_.generation()) {
        // The scripts were flushed: forget what was compiled.
        lua_newtable(lua);
        lua_setfield(lua, LUA_REGISTRYINDEX, functions_registry_name);
        generation_ = cache_.generation();
    }
    // Stack from here: handler, functions table, then the looked-up value. Every exit leaves only
    // the handler and, on success, the function above it.
    lua_getfield(lua, LUA_REGISTRYINDEX, functions_registry_name);
    lua_getfield(lua, -1, sha.c_str());
    if (lua_isfunction(lua, -1)) {
        lua_remove(lua, -2);
        return true;
    }
    lua_pop(lua, 1);
    // cached keeps the text alive while text points into it.
    const auto cached = text == nullptr ? cache_.find(sha) : nullptr;
    if (text == nullptr) {
        text = cached.get();
    }
    if (text == nullptr) {
        lua_pop(lua, 1);
        error = Reply::error("NOSCRIPT No matching script. Please use EVAL.");
        return false;
    }
    if (luaL_loadbuffer(lua, text->data(), text->size(), chunk_name) != 0) {
        error = Reply::error(std::string("ERR Error compiling script (new function): ") +
                             lua_tostring(lua, -1));
        lua_pop(lua, 2);
        return false;
    }
    // One copy is stored under the digest and one stays on the stack for the call.
    lua_pushvalue(lua, -1);
    lua_setfield(lua, -3, sha.c_str());
    lua_remove(lua, -2);
    return true;
}

void ScriptRunner::set_array(const char* name, const std::vector<std::string>& values) {
    lua_State* lua = lua_.get();
    // real_globals_registry_name names the script's globals table. rawset writes KEYS and ARGV
    // there without triggering any metamethods on that table.
    lua_getfield(lua, LUA_REGISTRYINDEX, real_globals_registry_name);
    lua_pushstring(lua, name);
    lua_createtable(lua, static_cast<int>(values.size()), 0);
    for (std::size_t at = 0; at < values.size(); ++at) {
        // lua_pushlstring keeps embedded NUL bytes. Lua arrays start at index 1.
        lua_pushlstring(lua, values[at].data(), values[at].size());
        lua_rawseti(lua, -2, static_cast<int>(at + 1));
    }
    lua_rawset(lua, -3);
    lua_pop(lua, 1);
}

Reply ScriptRunner::run(const std::string& sha, const std::string* text,
                        const std::vector<std::string>& keys, const std::vector<std::string>& args,
                        CommandContext& context, std::size_t shard) {
    lua_State* lua = lua_.get();
    // The handler must sit at index 1, because lua_pcall is told its error function is there and
    // the script function lands at index 2.
    lua_settop(lua, 0);
    lua_pushcfunction(lua, locate_error);
    Reply failure;
    if (!push_function(sha, text, failure)) {
        lua_settop(lua, 0);
        return failure;
    }
    set_array("KEYS", keys);
    set_array("ARGV", args);
    context_ = &context;
    shard_ = shard;
    context.keys.protect(&keys);
    // The flag is cleared on both sides of the call, so that a run stopped by the clock does not
    // leave the next run already stopping.
    stopping_ = false;
    deadline_ = std::chrono::steady_clock::now() + time_limit_;
    lua_sethook(lua, time_hook, LUA_MASKCOUNT, instructions_per_time_check);
    // No arguments and one result. The handler at index 1 shapes any error that reaches pcall.
    const int status = lua_pcall(lua, 0, 1, 1);
    lua_sethook(lua, nullptr, 0, 0);
    context.keys.protect(nullptr);
    context_ = nullptr;
    stopping_ = false;
    Reply reply = status == 0 ? lua_to_reply(lua, -1) : error_reply(sha);
    lua_settop(lua, 0);
    // A script may have swapped its globals (setfenv(0, ...)): the next one starts clean.
    lua_getfield(lua, LUA_REGISTRYINDEX, globals_registry_name);
    lua_replace(lua, LUA_GLOBALSINDEX);
    return reply;
}

Reply ScriptRunner::error_reply(const std::string& sha) {
    lua_State* lua = lua_.get();
    // The error object is the single value pcall left on top.
    const int error = lua_gettop(lua);
    if (!lua_istable(lua, error)) {
        // Out of memory: Lua calls no handler.
        const char* text = lua_isstring(lua, error) ? lua_tostring(lua, error) : "unknown error";
        return Reply::error(std::string("ERR ") + text);
    }
    bool has_text = false, has_source = false, has_line = false;
    std::string text = string_field(lua, error, "err", has_text);
    const std::string source = string_field(lua, error, "source", has_source);
    const std::string line = string_field(lua, error, "line", has_line);
    if (!has_text) {
        text = "ERR unknown error";
    }
    if (has_source && has_line) {
        text += " script: " + sha + ", on " + source + ":" + line + ".";
    }
    return Reply::error(std::move(text));
}

int ScriptRunner::redis_call(lua_State* lua) {
    // The closure's first upvalue holds the runner pointer.
    auto* runner = static_cast<ScriptRunner*>(lua_touserdata(lua, lua_upvalueindex(1)));
    if (runner->call_command(lua, true)) {
        // Raises the reply just pushed, so the script's caller sees the command's error object.
        return lua_error(lua);
    }
    return 1;
}

int ScriptRunner::redis_pcall(lua_State* lua) {
    auto* runner = static_cast<ScriptRunner*>(lua_touserdata(lua, lua_upvalueindex(1)));
    // pcall hands back even an error reply as a value, and never raises.
    runner->call_command(lua, false);
    return 1;
}

// Catching bad_alloc here keeps a C++ exception from unwinding through Lua's C frames.
bool ScriptRunner::call_command(lua_State* lua, bool raise) noexcept {
    try {
        const Reply reply = command_of_script(lua);
        push_reply(lua, reply);
        return raise && reply.is_error();
    } catch (const std::bad_alloc&) {
        push_reply(lua, Reply::error("ERR out of memory"));
        return raise;
    }
}

Reply ScriptRunner::command_of_script(lua_State* lua) {
    const int count = lua_gettop(lua);
    if (count == 0) {
        return Reply::error("ERR Please specify at least one argument for this redis lib call");
    }
    CommandArgs argv;
    argv.reserve(static_cast<std::size_t>(count));
    for (int at = 1; at <= count; ++at) {
        const int type = lua_type(lua, at);
        if (type == LUA_TNUMBER) {
            // Lua numbers become "%.17g" text: 3 gives "3", and 0.1 gives "0.10000000000000001".
            argv.push_back(double_text(lua_tonumber(lua, at)));
        } else if (type == LUA_TSTRING) {
            std::size_t length = 0;
            const char* data = lua_tolstring(lua, at, &length);
            argv.emplace_back(data, length);
        } else {
            return Reply::error("ERR Lua redis lib command arguments must be strings or integers");
        }
    }
    // When positions.first is 0 the command takes no keys and nothing is checked. Otherwise only
    // the first key is checked, unless all_from_first says every later argument is a key too.
    const KeyPositions positions = key_positions(argv[0]);
    for (std::size_t at = positions.first; positions.first != 0 && at < argv.size(); ++at) {
        // With one shard every key is local, so the check is skipped.
        if (shard_count_ > 1 && shard_of(argv[at], shard_count_) != shard_) {
            return Reply::error("ERR Script attempted to access a non local key in a cluster node");
        }
        if (!positions.all_from_first) {
            break;
        }
    }
    return run_command(*context_, argv);
}

void ScriptRunner::time_hook(lua_State* lua, lua_Debug*) {
    // Runs every instructions_per_time_check instructions until the deadline passes or stopping_
    // is already set.
    lua_getfield(lua, LUA_REGISTRYINDEX, runner_registry_name);
    auto* runner = static_cast<ScriptRunner*>(lua_touserdata(lua, -1));
    lua_pop(lua, 1);
    if (!runner->stopping_ && std::chrono::steady_clock::now() < runner->deadline_) {
        return;
    }
    runner->stopping_ = true;
    // From now on every instruction raises, whatever catches the first error.
    lua_sethook(lua, time_hook, LUA_MASKCOUNT, 1);
    // The error is a table with only err, so locate_error adds source and line to it.
    lua_createtable(lua, 0, 1);
    lua_pushfstring(lua, "ERR Script killed: it ran longer than the time limit of %d ms",
                    static_cast<int>(runner->time_limit_.count()));
    lua_setfield(lua, -2, "err");
    lua_error(lua);
}

}  // namespace vorn
