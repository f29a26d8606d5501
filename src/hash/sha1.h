// SHA-1, the digest Redis names its scripts by (OpenSSL's routine). Stateless
// and thread-safe; throws only std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// The digest of text as 40 lowercase hexadecimal characters.
std::string sha1_hex(const std::string& text);

// Whether digest names text: its SHA-1 in hexadecimal, in either case, as
// EVALSHA takes it.
bool is_sha1_of(std::string_view digest, const std::string& text);

}  // namespace vorn
