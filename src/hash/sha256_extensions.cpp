/*
 * Supplies SHA-256's block function on the x86 SHA instructions when both the build target and the
 * running processor allow it, and null otherwise. The instructions are enabled per function by a
 * target attribute, so the rest of the build needs no special flags. processor_has_extensions
 * reads CPUID, and its answer is cached once per process. The block function rearranges the eight
 * state words into the two halves the instructions take, folds each block, and restores the
 * original order before storing.
 */
#include "hash/sha256_blocks.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORN_SHA256_EXTENSIONS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vorn {

#ifdef VORN_SHA256_EXTENSIONS

namespace {

// The instructions keep the working words as two halves, ABEF and CDGH; the
// sixty-four steps go four at a time, each group two sha256rnds2 of two
// steps, while sha256msg1/msg2 extend the message schedule four words ahead.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_with_extensions(
    Sha256State& state, const unsigned char* blocks, std::size_t count) {
    // Reverses the bytes of each 32-bit word: the message is big-endian.
    const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // Unaligned loads, as a std::array of 32-bit words promises only 4-byte alignment.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        // Kept for the addition after the block's 64 steps.
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i message[4];
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            // The four registers form a ring: group g uses message[g % 4], which holds schedule
            // words 4g to 4g+3.
            __m128i& words = message[group % 4];
            if (group < 4) {
                words = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)),
                    byte_order);
            }
            __m128i with_constants = _mm_add_epi32(
                words, _mm_load_si128(reinterpret_cast<const __m128i*>(&sha256_round_constants[4 * group])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, with_constants);
            // Group 4's words are the first that need extending, and msg1 starts them in group 1,
            // so completion begins at group 3; group 14 completes the words for group 15, the
            // last.
            if (group >= 3 && group <= 14) {
                // The next group's words: msg1 began them, this finishes them.
                __m128i& next = message[(group + 1) % 4];
                next = _mm_add_epi32(next, _mm_alignr_epi8(words, message[(group + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, words);
            }
            // Brings the group's third and fourth words to where sha256rnds2 reads them, for the
            // second pair of steps.
            with_constants = _mm_shuffle_epi32(with_constants, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, with_constants);
            if (group >= 1 && group <= 12) {
                __m128i& previous = message[(group + 3) % 4];
                previous = _mm_sha256msg1_epu32(previous, words);
            }
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    // Restores the state's plain word order, so the portable function could continue from the same
    // state.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

bool processor_has_extensions() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx & bit_SHA) != 0;
    // All three are required, since the function also uses SSSE3 byte shuffles and SSE4.1 blends.
    return ssse3 && sse41 && sha;
}

}  // namespace

Sha256Blocks sha256_blocks_with_extensions() {
    static const bool available = processor_has_extensions();
    return available ? &blocks_with_extensions : nullptr;
}

#else

// Other targets always get null, and the portable function is used.
Sha256Blocks sha256_blocks_with_extensions() { return nullptr; }

#endif

}  // namespace vorn
