// The Redis Cluster slot of a key: CRC16 (XMODEM) of the key, or of its hash
// tag, modulo 16384. A hash tag is the text between the first '{' and the
// first '}' after it, when that text is not empty. Pure functions; never throw.
#pragma once

#include <string_view>

namespace vorn {

constexpr int cluster_slot_count = 16384;

// The part of the key that decides its slot: the hash tag, or the whole key.
std::string_view hashed_part(std::string_view key);

int key_slot(std::string_view key);

}  // namespace vorn
