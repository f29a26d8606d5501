/*
 * Hashes a string with OpenSSL's SHA-1 and renders the 20-byte digest as lowercase hexadecimal;
 * is_sha1_of compares a caller's digest to a text's digest without regard to case.
 */
#include "hash/sha1.h"

#include <cctype>

#include <openssl/sha.h>

namespace vorn {

std::string sha1_hex(const std::string& text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex(2 * SHA_DIGEST_LENGTH, '0');
    for (int at = 0; at < SHA_DIGEST_LENGTH; ++at) {
        // Each byte gives two digits, high nibble first: byte 0xa7 gives "a7".
        hex[2 * at] = digits[digest[at] >> 4];
        hex[2 * at + 1] = digits[digest[at] & 0xf];
    }
    return hex;
}

bool is_sha1_of(std::string_view digest, const std::string& text) {
    // Checking the length first also keeps digest[at] in range in the loop, which walks the 40
    // characters of actual.
    if (digest.size() != 2 * SHA_DIGEST_LENGTH) {
        return false;
    }
    const std::string actual = sha1_hex(text);
    for (std::size_t at = 0; at < actual.size(); ++at) {
        // Only the caller's side is lowered, since actual is already lowercase: "AB" matches "ab".
        if (std::tolower(static_cast<unsigned char>(digest[at])) != actual[at]) {
            return false;
        }
    }
    return true;
}

}  // namespace vorn
