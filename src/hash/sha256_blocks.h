// SHA-256's block function in two forms: the portable one, and one on the
// x86 SHA extensions, several times faster (a key's digest is a sizeable part
// of what a call costs the client). Both fold whole 64-byte blocks into the
// state; the padding is the caller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn {

using Sha256State = std::array<std::uint32_t, 8>;
using Sha256Blocks = void (*)(Sha256State& state, const unsigned char* blocks, std::size_t count);

void sha256_blocks_portable(Sha256State& state, const unsigned char* blocks, std::size_t count);

// The form on the SHA extensions, or null when this processor or this build's
// target lacks them.
Sha256Blocks sha256_blocks_with_extensions();

}  // namespace vorn
