// The conversions between Lua values and replies that Redis makes for
// scripts. A reply becomes: an integer a number, a bulk string a string, a
// nil false, a status {ok = text}, an error {err = text}, an array a table.
// A Lua value becomes: a number an integer (truncated; out of range or NaN
// the most negative integer), a string a bulk string, true 1, false and nil
// a nil, a table with a string `err` an error, with a string `ok` a status,
// any other table an array read up to its first nil. lua_to_reply throws only
// std::bad_alloc; push_reply raises Lua's memory error when memory runs out.
#pragma once

extern "C" {
#include <lua.h>
}

#include "embedded/reply.h"

namespace vorn {

void push_reply(lua_State* lua, const Reply& reply);

// The value at `index` as a reply.
Reply lua_to_reply(lua_State* lua, int index);

// A Lua number as an integer reply takes it: truncated, as C's cast does
// where it is defined, and the most negative integer where it is not.
long long truncated_integer(lua_Number number);

}  // namespace vorn
