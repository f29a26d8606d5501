// Bounds how deeply a reply may nest. hiredis builds and frees reply trees
// recursively, so arrays nested a million deep would overflow the stack. The
// bound is installed on a connection's reader after every (re)connect; a reply
// that goes deeper fails to parse, as a reader error on that connection.
// Thread-safe: the function table is built once and then only read.
#pragma once

#include <hiredis/hiredis.h>

namespace vorn {

// Far beyond anything a script returns; the decoding reads one level only.
constexpr int max_reply_depth = 1000;

// Call on a freshly created reader (a connection's right after connecting or
// reconnecting).
void limit_reply_nesting(redisReader& reader) noexcept;

}  // namespace vorn
