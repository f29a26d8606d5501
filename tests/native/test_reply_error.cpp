// Error replies read once into their code: the first word decides, exactly.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "client/reply_error.h"
#include "python/core_client.h"

namespace vorn {
namespace {

// Pairs an error reply's text with the code parse_reply_error must derive from it.
struct Coded {
    const char* text;
    ErrorCode code;
};

// Lets a failing case be named by its quoted text.
void PrintTo(const Coded& coded, std::ostream* out) { *out << '"' << coded.text << '"'; }

class ReplyCodes : public ::testing::TestWithParam<Coded> {};

TEST_P(ReplyCodes, TheFirstWordIsTheCode) {
    // The parsed error must keep the full text unchanged beside the code.
    const ReplyError error = parse_reply_error(GetParam().text);
    EXPECT_EQ(error.code, GetParam().code);
    EXPECT_EQ(error.text, GetParam().text);
}

// Only an exact uppercase first word at the start counts: a bare "NOSCRIPT" is coded. A longer
// word, lowercase, a leading blank, a mention later in the text and an empty reply all fall to
// other.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyCodes,
    ::testing::Values(Coded{"NOSCRIPT No matching script. Please use EVAL.", ErrorCode::noscript},
                      Coded{"NOSCRIPT", ErrorCode::noscript},
                      Coded{"TRYAGAIN Multiple keys request during rehashing of slot",
                            ErrorCode::try_again},
                      Coded{"CLUSTERDOWN The cluster is down", ErrorCode::cluster_down},
                      Coded{"NOAUTH Authentication required.", ErrorCode::no_auth},
                      Coded{"WRONGPASS invalid username-password pair", ErrorCode::wrong_pass},
                      Coded{"LOADING Redis is loading the dataset in memory", ErrorCode::loading},
                      Coded{"BUSY Redis is busy running a script.", ErrorCode::busy},
                      Coded{"READONLY You can't write against a read only replica.",
                            ErrorCode::read_only},
                      Coded{"WRONGTYPE Operation against a key holding the wrong kind of value",
                            ErrorCode::wrong_type},
                      Coded{"ERR Error running script: NOSCRIPT in the text", ErrorCode::other},
                      Coded{"NOSCRIPTS are not a code", ErrorCode::other},
                      Coded{"noscript lowercase", ErrorCode::other},
                      Coded{" NOSCRIPT after a blank", ErrorCode::other},
                      Coded{"", ErrorCode::other}));

// core_reply_error takes a NOSCRIPT mentioned anywhere in the text as a lost script, where
// parse_reply_error does not. It stays case-sensitive, and it reads the slot number from a MOVED
// reply.
TEST(ReplyCodes, OnlyVornCoreTakesAnyMentionOfNoscriptForALostScript) {
    const char* const mention = "ERR Error running script: NOSCRIPT in the text";
    EXPECT_EQ(parse_reply_error(mention).code, ErrorCode::other);
    EXPECT_EQ(core_reply_error(mention).code, ErrorCode::noscript);
    EXPECT_EQ(core_reply_error("noscript lowercase").code, ErrorCode::other);
    EXPECT_EQ(core_reply_error("MOVED 7 h:1").slot, 7);
}

}  // namespace
}  // namespace vorn
