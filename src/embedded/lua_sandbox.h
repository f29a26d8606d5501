// The Lua 5.1 state a shard runs scripts in, shut in as Redis shuts in its
// own: the base, table, string and math libraries, without print, loadfile
// or dofile, and no os, io, package or debug; globals and library tables
// read-only ("Attempt to modify a readonly table"), a missing global an error;
// the redis table (call, pcall, error_reply, status_reply, sha1hex, log);
// and pcall, xpcall and coroutine.resume that never catch the error that
// stops a script out of time. The state is owned by the caller; not
// thread-safe. Failing to make one (no memory) throws std::bad_alloc.
#pragma once

#include <memory>

extern "C" {
#include <lua.h>
}

namespace vorn {

struct LuaStateCloser {
    void operator()(lua_State* lua) const {
        if (lua != nullptr) {
            lua_close(lua);
        }
    }
};
using LuaStatePtr = std::unique_ptr<lua_State, LuaStateCloser>;

// What the sandbox's redis table calls into.
struct SandboxBridge {
    void* runner;         // upvalue 1 of call and pcall
    lua_CFunction call;   // redis.call
    lua_CFunction pcall;  // redis.pcall
    // Set while a script is being stopped: the pcall family lets it pass.
    const bool* stopping;
};

LuaStatePtr make_sandbox(const SandboxBridge& bridge);

// Registry names: the read-only globals that scripts see, and the table
// behind them that the engine writes KEYS and ARGV into.
inline const char* const globals_registry_name = "vorn.globals";
inline const char* const real_globals_registry_name = "vorn.real_globals";

}  // namespace vorn
