/*
 * Builds server key names by appending the hex SHA-256 digest of each key to the prefix.
 */
#include "client/hashed_key.h"

#include "hash/sha256.h"

namespace vorn {

// Built in one buffer of its final size: one allocation per key.
std::string hashed_key(std::string_view key_prefix, const std::string& key) {
    std::string hashed;
    hashed.reserve(key_prefix.size() + sha256_hex_length);
    hashed.append(key_prefix);
    // resize makes room for the digest, which write_sha256_hex writes in place after the prefix; a
    // prefix "rl:" gives 3 + sha256_hex_length bytes.
    hashed.resize(key_prefix.size() + sha256_hex_length);
    write_sha256_hex(key, hashed.data() + key_prefix.size());
    return hashed;
}

std::vector<std::string> hashed_keys(std::string_view key_prefix,
                                     const std::vector<std::string>& keys) {
    std::vector<std::string> hashed;
    hashed.reserve(keys.size());
    for (const std::string& key : keys) {
        hashed.push_back(hashed_key(key_prefix, key));
    }
    return hashed;
}

}  // namespace vorn
