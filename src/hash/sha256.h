// SHA-256 (FIPS 180-4) by the module's own routine. Stateless and thread-safe;
// every byte of the input counts, NUL bytes included.
#pragma once

#include <string>

namespace vorn {

// The digest of key as 64 lowercase hexadecimal characters.
std::string sha256_hex(const std::string& key);

}  // namespace vorn
