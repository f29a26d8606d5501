/*
 * Computes SHA-256 in the module's own code and writes the digest as hexadecimal. write_sha256_hex
 * takes the block function once from fastest_blocks, folds the key's whole 64-byte blocks straight
 * from its buffer, then pads the tail in a local buffer and folds one or two more blocks. compress
 * expands a block into a 64-word schedule and runs the 64 steps; repeated over a run of blocks, it
 * is the portable block function, used whenever the extension form is null. sha256_hex wraps the
 * writer in a string.
 */
#include "hash/sha256.h"

#include "hash/sha256_blocks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn {

namespace {

constexpr std::array<std::uint32_t, 8> initial_state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                                        0xa54ff53a, 0x510e527f, 0x9b05688c,
                                                        0x1f83d9ab, 0x5be0cd19};

constexpr std::size_t block_size = 64;

using State = Sha256State;

constexpr std::uint32_t rotate_right(std::uint32_t value, int bits) {
    // bits must lie in 1..31, because a shift of 32 is undefined; every call here passes a
    // constant in that range.
    return (value >> bits) | (value << (32 - bits));
}

// Bytes 01 02 03 04 give 0x01020304, as the message words are big-endian.
std::uint32_t load_big_endian(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t big_sigma0(std::uint32_t a) {
    return rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
}

std::uint32_t big_sigma1(std::uint32_t e) {
    return rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
}

// One of the 64 steps. Instead of shifting all eight working words down by one
// place, the caller names them one place further on for the next step: the new
// first word lands in h and the new fifth word in d.
void step(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
          std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t constant_and_word) {
    // choose takes f's bit where e's bit is 1 and g's bit otherwise; majority takes the value that
    // at least two of a, b and c share.
    const std::uint32_t choose = g ^ (e & (f ^ g));
    const std::uint32_t majority = (a & b) | (c & (a | b));
    const std::uint32_t temp1 = h + big_sigma1(e) + choose + constant_and_word;
    d += temp1;
    h = temp1 + big_sigma0(a) + majority;
}

void compress(State& state, const unsigned char* block) {
    std::array<std::uint32_t, 64> schedule;
    for (int t = 0; t < 16; ++t) {
        schedule[t] = load_big_endian(block + 4 * t);
    }
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t w15 = schedule[t - 15];
        const std::uint32_t w2 = schedule[t - 2];
        const std::uint32_t sigma0 = rotate_right(w15, 7) ^ rotate_right(w15, 18) ^ (w15 >> 3);
        const std::uint32_t sigma1 = rotate_right(w2, 17) ^ rotate_right(w2, 19) ^ (w2 >> 10);
        // Each word uses earlier words, so the schedule must be filled in ascending order.
        schedule[t] = schedule[t - 16] + sigma0 + schedule[t - 7] + sigma1;
    }

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Eight renamings bring every letter back to its own role, so the loop strides by eight and
    // the sums below need no reordering.
    for (int t = 0; t < 64; t += 8) {
        step(a, b, c, d, e, f, g, h, sha256_round_constants[t] + schedule[t]);
        step(h, a, b, c, d, e, f, g, sha256_round_constants[t + 1] + schedule[t + 1]);
        step(g, h, a, b, c, d, e, f, sha256_round_constants[t + 2] + schedule[t + 2]);
        step(f, g, h, a, b, c, d, e, sha256_round_constants[t + 3] + schedule[t + 3]);
        step(e, f, g, h, a, b, c, d, sha256_round_constants[t + 4] + schedule[t + 4]);
        step(d, e, f, g, h, a, b, c, sha256_round_constants[t + 5] + schedule[t + 5]);
        step(c, d, e, f, g, h, a, b, sha256_round_constants[t + 6] + schedule[t + 6]);
        step(b, c, d, e, f, g, h, a, sha256_round_constants[t + 7] + schedule[t + 7]);
    }
    // Adding the incoming state back in wraps modulo 2^32, as unsigned arithmetic does.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Chosen once: the processor does not change under a running process.
Sha256Blocks fastest_blocks() {
    // A static local is initialised once, even when threads race to the first call.
    static const Sha256Blocks chosen = [] {
        const Sha256Blocks with_extensions = sha256_blocks_with_extensions();
        return with_extensions != nullptr ? with_extensions : &sha256_blocks_portable;
    }();
    return chosen;
}

}  // namespace

void sha256_blocks_portable(Sha256State& state, const unsigned char* blocks, std::size_t count) {
    for (std::size_t block = 0; block < count; ++block) {
        // blocks must hold count * 64 bytes; a count of 0 leaves state as it was.
        compress(state, blocks + block * block_size);
    }
}

void write_sha256_hex(const std::string& key, char* out) {
    const Sha256Blocks fold_blocks = fastest_blocks();
    State state = initial_state;
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
    const std::size_t length = key.size();

    // Whole blocks straight from the key; only the tail and the padding (the
    // 0x80 byte, zeros, the bit length) go through a small buffer.
    const std::size_t whole_blocks_end = length - length % block_size;
    // For a 150-byte key, whole_blocks_end is 128: two blocks are folded here and 22 bytes remain;
    // an empty key folds none.
    fold_blocks(state, bytes, whole_blocks_end / block_size);
    // Two blocks, zeroed, because the tail, the 0x80 byte and the 8-byte length can overrun one
    // block.
    std::array<unsigned char, 2 * block_size> tail{};
    const std::size_t tail_length = length - whole_blocks_end;
    if (tail_length > 0) {
        std::memcpy(tail.data(), bytes + whole_blocks_end, tail_length);
    }
    tail[tail_length] = 0x80;
    // Fewer than 56 tail bytes leave room for 0x80 and the length in one block: 55 bytes give one
    // block with the length at 56..63, while 56 give two blocks with the length at 120..127.
    const std::size_t tail_blocks = tail_length < block_size - 8 ? 1 : 2;
    const std::uint64_t bit_length = static_cast<std::uint64_t>(length) * 8;
    unsigned char* length_field = tail.data() + tail_blocks * block_size - 8;
    for (int index = 0; index < 8; ++index) {
        // The bit count goes in most significant byte first: 150 bytes are 1200 bits, so the last
        // two bytes are 0x04 0xb0.
        length_field[index] = static_cast<unsigned char>(bit_length >> (56 - 8 * index));
    }
    fold_blocks(state, tail.data(), tail_blocks);

    static constexpr char hex_digits[] = "0123456789abcdef";
    for (std::size_t word = 0; word < state.size(); ++word) {
        for (int nibble = 0; nibble < 8; ++nibble) {
            // Eight digits per word, most significant nibble first, so the eight words fill
            // exactly sha256_hex_length characters.
            out[word * 8 + nibble] = hex_digits[(state[word] >> (28 - 4 * nibble)) & 0xf];
        }
    }
}

std::string sha256_hex(const std::string& key) {
    // Sized in advance so write_sha256_hex overwrites characters that already exist; no '0'
    // survives.
    std::string hex(sha256_hex_length, '0');
    write_sha256_hex(key, hex.data());
    return hex;
}

}  // namespace vorn
