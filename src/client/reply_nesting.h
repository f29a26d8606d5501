// Bounds the shape of a reply before hiredis builds it. hiredis builds and
// frees reply trees recursively, so arrays nested a million deep would
// overflow the stack; and it allocates and walks an array's element slots as
// soon as its header arrives, so a 14-byte header announcing 2^31 elements
// would cost gigabytes and seconds. The bounds are installed on a
// connection's reader after every (re)connect; a reply beyond them fails to
// parse, as a reader error on that connection, which reply_error_text names.
// Thread-safe: the function table is built once and then only read.
#pragma once

#include <cstddef>
#include <string>

#include <hiredis/hiredis.h>

namespace vorn {

// Far beyond anything a script returns; the decoding reads one level only.
constexpr int max_reply_depth = 1000;
// 64 times the longest slot map (CLUSTER SLOTS lists at most 16,384 ranges)
// and thousands of times any script reply we read; the slots of such an
// array take 8 MiB, allocated in microseconds.
constexpr std::size_t max_reply_elements = std::size_t{1} << 20;

// Call on a freshly created reader (a connection's right after connecting or
// reconnecting).
void limit_reply_nesting(redisReader& reader) noexcept;

// What a failed connection reports: the bound a reply broke when that is why
// it failed (hiredis calls it "Out of memory"), else hiredis's own words.
std::string reply_error_text(const redisContext& connection);

}  // namespace vorn
