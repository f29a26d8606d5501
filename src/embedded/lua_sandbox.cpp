/*
 * Builds the script state: it opens four libraries, removes print and file loading, installs
 * guarded pcall, xpcall, coroutine.resume and rawset and the redis table, then wraps each library
 * table and the globals in read-only proxies. A proxy is an empty table whose metatable reads
 * through __index and refuses writes; each is also a key in a registry set so guarded_rawset can
 * tell it apart. The guards share the bridge's stopping flag as upvalue 1 and raise the error
 * again while it is set.
 */
#include "embedded/lua_sandbox.h"

#include <new>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "embedded/script_cache.h"

namespace vorn {

namespace {

const char* const proxies_registry_name = "vorn.proxies";
const char* const readonly_text = "Attempt to modify a readonly table";

int refuse_write(lua_State* lua) { return luaL_error(lua, readonly_text); }

int missing_global(lua_State* lua) {
    // The key is argument 2 of __index; a non-string key is named by its type instead.
    const char* name = lua_isstring(lua, 2) ? lua_tostring(lua, 2) : luaL_typename(lua, 2);
    return luaL_error(lua, "Script attempted to access nonexistent global variable '%s'", name);
}

bool is_proxy(lua_State* lua, int index) {
    lua_getfield(lua, LUA_REGISTRYINDEX, proxies_registry_name);
    lua_pushvalue(lua, index);
    lua_rawget(lua, -2);
    const bool proxy = lua_toboolean(lua, -1) != 0;
    lua_pop(lua, 2);
    return proxy;
}

// rawset would write through the read-only tables.
int guarded_rawset(lua_State* lua) {
    luaL_checktype(lua, 1, LUA_TTABLE);
    if (is_proxy(lua, 1)) {
        lua_pushstring(lua, readonly_text);
        return lua_error(lua);
    }
    luaL_checkany(lua, 2);
    luaL_checkany(lua, 3);
    // Leaves only the table, key and value, then returns the table as the builtin rawset does.
    lua_settop(lua, 3);
    lua_rawset(lua, 1);
    return 1;
}

bool stopping(lua_State* lua) {
    // Upvalue 1 is the light userdata pointing at the bridge's stopping flag.
    return *static_cast<const bool*>(lua_touserdata(lua, lua_upvalueindex(1)));
}

// As Redis's pcall: an error table (of redis.call) comes back as its text.
int guarded_pcall(lua_State* lua) {
    luaL_checkany(lua, 1);
    const int status = lua_pcall(lua, lua_gettop(lua) - 1, LUA_MULTRET, 0);
    // While stopping, the error passes on instead of being caught, so a script cannot keep running
    // by catching it.
    if (status != 0 && stopping(lua)) {
        return lua_error(lua);
    }
    // e.g. a failing redis.call raises {err = 'ERR ...'}; pcall then returns false and the text
    // rather than the table.
    if (status != 0 && lua_istable(lua, -1)) {
        lua_getfield(lua, -1, "err");
        if (lua_isstring(lua, -1)) {
            lua_replace(lua, -2);
        } else {
            lua_pop(lua, 1);
        }
    }
    lua_pushboolean(lua, status == 0);
    lua_insert(lua, 1);
    return lua_gettop(lua);
}

int guarded_xpcall(lua_State* lua) {
    luaL_checkany(lua, 2);
    lua_settop(lua, 2);
    lua_insert(lua, 1);  // the handler below the function
    // With the handler at index 1, errors pass through it before pcall returns.
    const int status = lua_pcall(lua, 0, LUA_MULTRET, 1);
    if (status != 0 && stopping(lua)) {
        return lua_error(lua);
    }
    lua_pushboolean(lua, status == 0);
    // The status overwrites the handler's slot, leaving the status followed by the results.
    lua_replace(lua, 1);
    return lua_gettop(lua);
}

// coroutine.resume, with the original as upvalue 2.
int guarded_resume(lua_State* lua) {
    lua_pushvalue(lua, lua_upvalueindex(2));
    lua_insert(lua, 1);
    // An unprotected call: the original resume itself catches errors inside the coroutine and
    // reports them as false plus a message.
    lua_call(lua, lua_gettop(lua) - 1, LUA_MULTRET);
    // A coroutine stopped mid-run only makes resume return false, so the stop is raised again
    // here.
    if (stopping(lua)) {
        lua_pushstring(lua, "Script killed");
        return lua_error(lua);
    }
    return lua_gettop(lua);
}

// redis.error_reply and redis.status_reply: the text argument in a table
// under `field`, the shape a script returns for an error or a status.
int text_in_table(lua_State* lua, const char* field) {
    luaL_checkstring(lua, 1);
    lua_settop(lua, 1);
    lua_createtable(lua, 0, 1);
    lua_pushvalue(lua, 1);
    lua_setfield(lua, -2, field);
    return 1;
}

int error_reply(lua_State* lua) { return text_in_table(lua, "err"); }

int status_reply(lua_State* lua) { return text_in_table(lua, "ok"); }

// Each C++ object lives in a function that returns before Lua can raise.
bool write_sha1(const char* data, std::size_t length, char* hex) noexcept {
    try {
        const std::string digest = sha1_hex(std::string(data, length));
        digest.copy(hex, digest.size());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int sha1hex(lua_State* lua) {
    std::size_t length = 0;
    const char* data = luaL_checklstring(lua, 1, &length);
    char hex[40];
    // The error is raised out here, after every C++ object in write_sha1 is gone.
    if (!write_sha1(data, length, hex)) {
        return luaL_error(lua, "not enough memory");
    }
    lua_pushlstring(lua, hex, sizeof(hex));
    return 1;
}

int ignore(lua_State*) { return 0; }

void open_library(lua_State* lua, lua_CFunction open, const char* name) {
    lua_pushcfunction(lua, open);
    lua_pushstring(lua, name);
    // Each luaopen function is called through Lua with the library name as its argument.
    lua_call(lua, 1, 0);
}

void set_function(lua_State* lua, const char* name, lua_CFunction function) {
    lua_pushcfunction(lua, function);
    lua_setfield(lua, -2, name);
}

void make_redis_table(lua_State* lua, const SandboxBridge& bridge) {
    lua_newtable(lua);
    lua_pushlightuserdata(lua, bridge.runner);
    lua_pushcclosure(lua, bridge.call, 1);
    lua_setfield(lua, -2, "call");
    lua_pushlightuserdata(lua, bridge.runner);
    lua_pushcclosure(lua, bridge.pcall, 1);
    lua_setfield(lua, -2, "pcall");
    set_function(lua, "error_reply", error_reply);
    set_function(lua, "status_reply", status_reply);
    set_function(lua, "sha1hex", sha1hex);
    set_function(lua, "log", ignore);
    set_function(lua, "replicate_commands", [](lua_State* state) {
        lua_pushboolean(state, 1);
        return 1;
    });
    set_function(lua, "set_repl", ignore);
    const char* const levels[] = {"LOG_DEBUG", "LOG_VERBOSE", "LOG_NOTICE", "LOG_WARNING"};
    for (int level = 0; level < 4; ++level) {
        lua_pushinteger(lua, level);
        lua_setfield(lua, -2, levels[level]);
    }
    lua_setglobal(lua, "redis");
}

// Replaces the table on the top with an empty table that reads through to it
// and refuses every write.
void make_read_only(lua_State* lua) {
    lua_newtable(lua);  // the proxy
    lua_createtable(lua, 0, 3);
    lua_pushvalue(lua, -3);
    lua_setfield(lua, -2, "__index");
    lua_pushcfunction(lua, refuse_write);
    lua_setfield(lua, -2, "__newindex");
    lua_pushboolean(lua, 0);
    // A false __metatable hides the metatable from getmetatable and blocks setmetatable on the
    // proxy.
    lua_setfield(lua, -2, "__metatable");
    lua_setmetatable(lua, -2);
    lua_getfield(lua, LUA_REGISTRYINDEX, proxies_registry_name);
    lua_pushvalue(lua, -2);
    lua_pushboolean(lua, 1);
    // Records the proxy in the registry set that is_proxy checks.
    lua_rawset(lua, -3);
    lua_pop(lua, 1);
    // The proxy takes the original's stack slot; the original stays reachable only through
    // __index.
    lua_replace(lua, -2);
}

void guard_protected_calls(lua_State* lua, const SandboxBridge& bridge) {
    void* flag = const_cast<bool*>(bridge.stopping);
    lua_pushlightuserdata(lua, flag);
    lua_pushcclosure(lua, guarded_pcall, 1);
    lua_setglobal(lua, "pcall");
    lua_pushlightuserdata(lua, flag);
    lua_pushcclosure(lua, guarded_xpcall, 1);
    lua_setglobal(lua, "xpcall");
    lua_getglobal(lua, "coroutine");
    lua_pushlightuserdata(lua, flag);
    lua_getfield(lua, -2, "resume");
    lua_pushcclosure(lua, guarded_resume, 2);
    lua_setfield(lua, -2, "resume");
    lua_pop(lua, 1);
    lua_pushcfunction(lua, guarded_rawset);
    lua_setglobal(lua, "rawset");
}

}  // namespace

LuaStatePtr make_sandbox(const SandboxBridge& bridge) {
    LuaStatePtr state(luaL_newstate());
    if (!state) {
        throw std::bad_alloc();
    }
    lua_State* lua = state.get();
    open_library(lua, luaopen_base, "");
    open_library(lua, luaopen_table, LUA_TABLIBNAME);
    open_library(lua, luaopen_string, LUA_STRLIBNAME);
    open_library(lua, luaopen_math, LUA_MATHLIBNAME);
    // Removed while the globals can still be written, before they are made read-only.
    for (const char* removed : {"print", "loadfile", "dofile"}) {
        lua_pushnil(lua);
        lua_setglobal(lua, removed);
    }
    lua_newtable(lua);
    lua_setfield(lua, LUA_REGISTRYINDEX, proxies_registry_name);
    guard_protected_calls(lua, bridge);
    make_redis_table(lua, bridge);
    for (const char* library : {"coroutine", "table", "string", "math", "redis"}) {
        lua_getglobal(lua, library);
        make_read_only(lua);
        lua_setglobal(lua, library);
    }
    // The real globals: a missing name is an error. Scripts see them through
    // a read-only proxy, which is also what _G names.
    lua_pushvalue(lua, LUA_GLOBALSINDEX);
    lua_pushvalue(lua, -1);
    lua_setfield(lua, LUA_REGISTRYINDEX, real_globals_registry_name);
    // The stack now holds the real table twice; the top copy is turned into the proxy.
    lua_pushvalue(lua, -1);
    make_read_only(lua);
    lua_pushvalue(lua, -1);
    lua_setfield(lua, LUA_REGISTRYINDEX, globals_registry_name);
    // _G inside the real table names the proxy, so writes through _G are refused too.
    lua_setfield(lua, -2, "_G");
    lua_createtable(lua, 0, 2);
    lua_pushcfunction(lua, missing_global);
    lua_setfield(lua, -2, "__index");
    lua_pushcfunction(lua, refuse_write);
    lua_setfield(lua, -2, "__newindex");
    // The metatable goes on the real table behind the proxy: a read of a missing name falls
    // through the proxy's __index to missing_global.
    lua_setmetatable(lua, -2);
    lua_pop(lua, 1);
    lua_getfield(lua, LUA_REGISTRYINDEX, globals_registry_name);
    // Chunks loaded afterwards resolve their globals through the proxy.
    lua_replace(lua, LUA_GLOBALSINDEX);
    return state;
}

}  // namespace vorn
