/*
 * Converts between Lua stack values and Reply trees in both directions. lua_to_reply dispatches on
 * the Lua type and hands tables to table_to_reply, which checks err, then ok, then reads the array
 * part from index 1, recursing into nested tables with a depth counter. push_reply walks a Reply
 * recursively, building Lua tables for statuses, errors and arrays.
 */
#include "embedded/lua_conversions.h"

#include <cmath>
#include <limits>
#include <string>

namespace vorn {

namespace {

// A table nested deeper than this (or one that holds itself) ends as an error.
constexpr int deepest_table = 200;

std::string field_text(lua_State* lua, int table, const char* name, bool& found) {
    lua_pushstring(lua, name);
    lua_rawget(lua, table);
    // Only a string counts; a number under err or ok is ignored, so the table falls through to
    // being read as an array.
    found = lua_type(lua, -1) == LUA_TSTRING;
    std::string text;
    if (found) {
        std::size_t length = 0;
        const char* data = lua_tolstring(lua, -1, &length);
        text.assign(data, length);
    }
    lua_pop(lua, 1);
    return text;
}

Reply table_to_reply(lua_State* lua, int table, int depth) {
    // Each level keeps its element on the stack while it recurses, so both the depth and the free
    // stack space are checked at every level.
    if (depth > deepest_table || !lua_checkstack(lua, 4)) {
        return Reply::error("ERR reached lua stack limit");
    }
    bool found = false;
    std::string text = field_text(lua, table, "err", found);
    if (found) {
        // An error reply is one line.
        for (char& c : text) {
            if (c == '\r' || c == '\n') {
                c = ' ';
            }
        }
        return Reply::error(std::move(text));
    }
    text = field_text(lua, table, "ok", found);
    if (found) {
        return Reply::status(std::move(text));
    }
    std::vector<Reply> elements;
    // Stops at the first nil, so {1, nil, 3} gives a one-element array.
    for (int index = 1;; ++index) {
        lua_rawgeti(lua, table, index);
        if (lua_isnil(lua, -1)) {
            lua_pop(lua, 1);
            break;
        }
        const int element = lua_gettop(lua);
        if (lua_type(lua, element) == LUA_TTABLE) {
            elements.push_back(table_to_reply(lua, element, depth + 1));
        } else {
            elements.push_back(lua_to_reply(lua, element));
        }
        lua_pop(lua, 1);
    }
    return Reply::array(std::move(elements));
}

}  // namespace

long long truncated_integer(lua_Number number) {
    // 2**63 is exact as a double; the range below it converts without harm.
    constexpr double limit = 9223372036854775808.0;
    // e.g. 3.9 gives 3, -3.9 gives -3, and 1e19 or NaN gives the minimum.
    if (std::isnan(number) || number >= limit || number < -limit) {
        return std::numeric_limits<long long>::min();
    }
    return static_cast<long long>(number);
}

void push_reply(lua_State* lua, const Reply& reply) {
    // Room for the table, key and value pushed at one level before the recursion.
    lua_checkstack(lua, 3);
    switch (reply.type) {
        case Reply::Type::integer:
            lua_pushnumber(lua, static_cast<lua_Number>(reply.integer));
            return;
        case Reply::Type::bulk:
            lua_pushlstring(lua, reply.text.data(), reply.text.size());
            return;
        case Reply::Type::nil:
            // Nil becomes false rather than Lua nil, so it can sit inside an array table without
            // ending it when read back.
            lua_pushboolean(lua, 0);
            return;
        case Reply::Type::status:
        case Reply::Type::error:
            lua_createtable(lua, 0, 1);
            lua_pushstring(lua, reply.type == Reply::Type::status ? "ok" : "err");
            lua_pushlstring(lua, reply.text.data(), reply.text.size());
            lua_rawset(lua, -3);
            return;
        case Reply::Type::array:
            lua_createtable(lua, static_cast<int>(reply.elements.size()), 0);
            for (std::size_t at = 0; at < reply.elements.size(); ++at) {
                push_reply(lua, reply.elements[at]);
                // Arrays fill indices 1 to n, the range table_to_reply reads back.
                lua_rawseti(lua, -2, static_cast<int>(at + 1));
            }
            return;
    }
}

Reply lua_to_reply(lua_State* lua, int index) {
    // A negative index is made absolute, e.g. -1 with 5 values on the stack becomes 5, so later
    // pushes in table_to_reply do not shift it.
    index = index < 0 ? lua_gettop(lua) + index + 1 : index;
    switch (lua_type(lua, index)) {
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* data = lua_tolstring(lua, index, &length);
            return Reply::bulk(std::string(data, length));
        }
        case LUA_TBOOLEAN:
            return lua_toboolean(lua, index) ? Reply::number(1) : Reply::nil();
        case LUA_TNUMBER:
            return Reply::number(truncated_integer(lua_tonumber(lua, index)));
        case LUA_TTABLE:
            return table_to_reply(lua, index, 0);
        default:
            return Reply::nil();
    }
}

}  // namespace vorn
