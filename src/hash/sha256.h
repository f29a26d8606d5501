// SHA-256 (FIPS 180-4) by the module's own routine, on the processor's SHA
// extensions where it has them. Stateless and thread-safe;
// every byte of the input counts, NUL bytes included. Throws only
// std::bad_alloc, from sha256_hex.
#pragma once

#include <cstddef>
#include <string>

namespace vorn {

// The length of a digest in hexadecimal.
constexpr std::size_t sha256_hex_length = 64;

// Writes the digest of key as 64 lowercase hexadecimal characters to out, which
// must have room for them; no NUL is added. Lets a caller build a prefixed key
// in one buffer.
void write_sha256_hex(const std::string& key, char* out);

// The digest of key as 64 lowercase hexadecimal characters.
std::string sha256_hex(const std::string& key);

}  // namespace vorn
