#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hash/sha256.h"
#include "hash/sha256_blocks.h"

namespace {

struct KnownDigest {
    std::string input;
    const char* digest;
};

void PrintTo(const KnownDigest& known, std::ostream* out) {
    *out << known.input.size() << " bytes";
}

class Sha256KnownDigests : public ::testing::TestWithParam<KnownDigest> {};

TEST_P(Sha256KnownDigests, MatchesTheStandardsDigest) {
    EXPECT_EQ(vorn::sha256_hex(GetParam().input), GetParam().digest);
}

// Lengths around the padding boundaries: 55 bytes fit one block with the
// length field, 56 need a second; 119 and 120 do the same one block later.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256KnownDigests,
    ::testing::Values(
        KnownDigest{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        KnownDigest{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        KnownDigest{std::string(55, 'a'),
                    "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        KnownDigest{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        KnownDigest{std::string(64, 'a'),
                    "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        KnownDigest{std::string(119, 'a'),
                    "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        KnownDigest{std::string(120, 'a'),
                    "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        KnownDigest{std::string("user\0:42", 8),
                    "62e2e8881807d6b2a01a8d181fcf76d0d21aad95b23a17c750115eb78d542be1"},
        KnownDigest{std::string(1000000, 'a'),
                    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

// eval_script writes the digest straight after the prefix in the key's buffer:
// exactly 64 characters, nothing before or after them touched.
TEST(Sha256, WritesTheDigestInPlaceWithoutTouchingItsNeighbours) {
    const std::string key(100, 'k');  // two blocks: the tail's padding needs the second
    std::string buffer = "rl:" + std::string(64, '?') + "|end";
    vorn::write_sha256_hex(key, buffer.data() + 3);
    EXPECT_EQ(buffer, "rl:e37c7cb78ccb30f0e2036576d681d619949c8a9fb885c91a07da6b845788a9ce|end");
}

TEST(Sha256, CaseOfTheKeyMattersAndTheDigestIsLowercase) {
    const std::string lower = vorn::sha256_hex("user:42");
    const std::string upper = vorn::sha256_hex("USER:42");
    EXPECT_NE(lower, upper);
    for (const std::string& digest : {lower, upper}) {
        ASSERT_EQ(digest.size(), 64u);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

// The known digests above run on whichever form this processor picks; this
// holds the other one to it on states and blocks that no vector covers.
TEST(Sha256, TheFormOnTheShaExtensionsFoldsBlocksAsThePortableOneDoes) {
    const vorn::Sha256Blocks with_extensions = vorn::sha256_blocks_with_extensions();
    if (with_extensions == nullptr) {
        GTEST_SKIP() << "this processor has no SHA extensions";
    }
    std::mt19937 random(20261217);
    for (std::size_t count = 0; count <= 4; ++count) {
        for (int trial = 0; trial < 50; ++trial) {
            vorn::Sha256State state;
            for (std::uint32_t& word : state) {
                word = static_cast<std::uint32_t>(random());
            }
            std::vector<unsigned char> blocks(64 * count);
            for (unsigned char& byte : blocks) {
                byte = static_cast<unsigned char>(random());
            }
            vorn::Sha256State expected = state;
            vorn::sha256_blocks_portable(expected, blocks.data(), count);
            with_extensions(state, blocks.data(), count);
            ASSERT_EQ(state, expected) << count << " blocks, trial " << trial;
        }
    }
}

}  // namespace
