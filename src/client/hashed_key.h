// How a caller's key reaches the server: key_prefix followed by the 64
// lowercase hex digits of the key's SHA-256 digest, so that no identity
// appears in a key name. Stateless and thread-safe; throws only std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

std::string hashed_key(std::string_view key_prefix, const std::string& key);

std::vector<std::string> hashed_keys(std::string_view key_prefix,
                                     const std::vector<std::string>& keys);

}  // namespace vorn
