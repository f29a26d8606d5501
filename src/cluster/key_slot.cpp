/*
 * Maps a key to one of the cluster's 16384 slots. The key is hashed with a table-driven CRC16,
 * whose table is built at compile time, over its hash tag or, when it has none, over the whole
 * key.
 */
#include "cluster/key_slot.h"

#include <array>
#include <cstdint>

namespace vorn {

namespace {

// CRC16 with polynomial 0x1021 and initial value 0, the variant the cluster
// uses; one table entry per byte value.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    // Each entry is the CRC of one byte value shifted into the high byte, run through eight
    // shift-and-xor steps.
    for (int byte = 0; byte < 256; ++byte) {
        std::uint16_t crc = static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> crc16_table = make_crc16_table();

std::uint16_t crc16(std::string_view bytes) {
    std::uint16_t crc = 0;
    // Each byte indexes the table with the CRC's high byte, so a string costs one lookup per byte.
    for (const char byte : bytes) {
        crc = static_cast<std::uint16_t>(
            (crc << 8) ^ crc16_table[((crc >> 8) ^ static_cast<unsigned char>(byte)) & 0xff]);
    }
    return crc;
}

}  // namespace

// Examples: "{user1}.a" gives "user1". "a{}b{c}" gives the whole key, because the first '}' after
// the first '{' comes right after it. "{a" gives the whole key too.
std::string_view hashed_part(std::string_view key) {
    const std::size_t open = key.find('{');
    if (open == std::string_view::npos) {
        return key;
    }
    const std::size_t close = key.find('}', open + 1);
    if (close == std::string_view::npos || close == open + 1) {
        return key;
    }
    return key.substr(open + 1, close - open - 1);
}

// The CRC is below 65536, so the modulo keeps its low 14 bits and the slot is always in 0..16383.
int key_slot(std::string_view key) { return crc16(hashed_part(key)) % cluster_slot_count; }

}  // namespace vorn
