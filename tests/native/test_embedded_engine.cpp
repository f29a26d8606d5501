// The embedded engine on its own: commands with Redis's replies and errors,
// expiry on the engine's clock, the key bound, the Lua conversions and
// sandbox, the time limit and the script cache.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/failure.h"
#include "embedded/embedded_client.h"
#include "embedded/embedded_engine.h"
#include "embedded/number_text.h"

namespace vorn {
namespace {

// Engine-clock start in microseconds: the expiry tests divide it by 1000 to compare with
// millisecond replies and add milliseconds times 1000 to move the clock.
constexpr long long start_us = 1700000000000000LL;

class EmbeddedEngineTest : public ::testing::Test {
protected:
    // Each test gets a fresh engine whose clock is set before any command runs, so every expiry
    // deadline is an exact offset from start_us.
    EmbeddedEngineTest() { engine_.clock().set(start_us); }

    Reply call(std::vector<std::string> argv) { return engine_.call(argv); }
    Reply eval(const std::string& text, std::vector<std::string> keys = {},
               std::vector<std::string> args = {}) {
        return engine_.eval(text, keys, args);
    }

    EmbeddedEngine engine_;
};

// Renders a Reply as one comparable string: "+" status, "-" error, ":" integer, "$" bulk text
// without its length, "nil", and arrays in brackets with their elements rendered the same way. For
// example, an array holding bulk "1" and a nil becomes "[$1 nil]".
std::string shape(const Reply& reply) {
    switch (reply.type) {
        case Reply::Type::status:
            return "+" + reply.text;
        case Reply::Type::error:
            return "-" + reply.text;
        case Reply::Type::integer:
            return ":" + std::to_string(reply.integer);
        case Reply::Type::bulk:
            return "$" + reply.text;
        case Reply::Type::nil:
            return "nil";
        case Reply::Type::array: {
            std::string text = "[";
            for (const Reply& element : reply.elements) {
                // The separator is added only once the text holds more than the opening bracket,
                // so the first element gets no leading space.
                text += (text.size() > 1 ? " " : "") + shape(element);
            }
            return text + "]";
        }
    }
    // Reached only if the type holds a value none of the cases above names.
    return "?";
}

// Each setup command must succeed before the command's reply, in shape form, is compared with
// expected.
struct CommandCase {
    std::vector<std::vector<std::string>> setup;
    std::vector<std::string> command;
    std::string expected;
};

class CommandReplies : public EmbeddedEngineTest,
                       public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandReplies, AsRedisAnswers) {
    for (const auto& argv : GetParam().setup) {
        // A failing setup stops the case and names its command, so a later mismatch is always
        // about the command under test.
        ASSERT_FALSE(call(argv).is_error()) << argv[0];
    }
    EXPECT_EQ(shape(call(GetParam().command)), GetParam().expected);
}

// Scores a=1, b=2, c=2, d=3.5 with b and c tied. ZCOUNT (2 +inf counts only d, ZCOUNT 2 3.5 counts
// b, c and d, ZRANGEBYSCORE with LIMIT 1 2 skips a and takes b and c, and ZREMRANGEBYSCORE -inf 2
// removes a, b and c.
const std::vector<std::vector<std::string>> zset_abc = {
    {"ZADD", "z", "1", "a", "2", "b", "2", "c", "3.5", "d"}};

// HSET counts only new fields, so updating a and adding b gives 1. ZADD NX leaves a alone and adds
// e, giving 1. PTTL gives -1 for a key without expiry and -2 for a missing one. An unknown command
// and a wrong argument count get the script-call error texts.
INSTANTIATE_TEST_SUITE_P(
    Embedded, CommandReplies,
    ::testing::Values(
        CommandCase{{{"HSET", "h", "a", "1"}}, {"HSET", "h", "a", "2", "b", "3"}, ":1"},
        CommandCase{{{"HSET", "h", "a", "1"}}, {"HMGET", "h", "a", "x"}, "[$1 nil]"},
        CommandCase{{{"HSET", "h", "a", "1"}}, {"ZSCORE", "h", "a"},
                    "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        CommandCase{zset_abc, {"HGET", "z", "a"},
                    "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        CommandCase{{}, {"HSET", "h", "a", "1", "b"}, "-ERR wrong number of arguments for 'hset' command"},
        CommandCase{zset_abc, {"ZCOUNT", "z", "(2", "+inf"}, ":1"},
        CommandCase{zset_abc, {"ZCOUNT", "z", "2", "3.5"}, ":3"},
        CommandCase{zset_abc, {"ZCOUNT", "z", "x", "1"}, "-ERR min or max is not a float"},
        CommandCase{zset_abc, {"ZRANGE", "z", "-1", "-1", "WITHSCORES"}, "[$d $3.5]"},
        CommandCase{zset_abc, {"ZRANGE", "z", "1", "2"}, "[$b $c]"},
        CommandCase{zset_abc, {"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "1", "2"},
                    "[$b $c]"},
        CommandCase{zset_abc, {"ZREVRANGEBYSCORE", "z", "+inf", "(1", "LIMIT", "0", "2"},
                    "[$d $c]"},
        CommandCase{zset_abc, {"ZRANGEBYSCORE", "z", "0", "1", "LIMIT", "x", "1"},
                    "-ERR value is not an integer or out of range"},
        CommandCase{zset_abc, {"ZADD", "z", "NX", "9", "a", "4", "e"}, ":1"},
        CommandCase{zset_abc, {"ZADD", "z", "nan", "a"}, "-ERR value is not a valid float"},
        CommandCase{zset_abc, {"ZADD", "z", "NX", "XX", "1", "a"},
                    "-ERR XX and NX options at the same time are not compatible"},
        CommandCase{zset_abc, {"ZREMRANGEBYSCORE", "z", "-inf", "2"}, ":3"},
        CommandCase{{{"ZADD", "z", "0.1", "a"}}, {"ZSCORE", "z", "a"}, "$0.10000000000000001"},
        CommandCase{zset_abc, {"EXISTS", "z", "z", "nope"}, ":2"},
        CommandCase{zset_abc, {"PTTL", "z"}, ":-1"},
        CommandCase{{}, {"PTTL", "z"}, ":-2"},
        CommandCase{zset_abc, {"PEXPIRE", "z", "x"}, "-ERR value is not an integer or out of range"},
        CommandCase{zset_abc, {"TYPE", "z"}, "+zset"},
        CommandCase{{}, {"NOPE"}, "-ERR Unknown Redis command called from script"},
        CommandCase{{}, {"HGET", "h"},
                    "-ERR Wrong number of args calling Redis command from script"}));

// The deadline is exclusive of its own millisecond: at exactly start plus 1500 ms PTTL reads 0 and
// the key still exists. One millisecond later EXISTS finds nothing, and that lookup alone removes
// the key, so key_count falls to 0.
TEST_F(EmbeddedEngineTest, KeysExpireOnTheEnginesClockToTheMillisecond) {
    call({"HSET", "h", "a", "1"});
    ASSERT_EQ(call({"PEXPIRE", "h", "1500"}).integer, 1);
    EXPECT_EQ(call({"PEXPIRETIME", "h"}).integer, start_us / 1000 + 1500);
    engine_.clock().set(start_us + 1500 * 1000);
    EXPECT_EQ(call({"PTTL", "h"}).integer, 0) << "due this millisecond: still there";
    engine_.clock().set(start_us + 1501 * 1000);
    EXPECT_EQ(call({"EXISTS", "h"}).integer, 0);
    EXPECT_EQ(engine_.key_count(), 0u) << "an expired key is dropped when looked up";
}

// The 200 expired keys are never named again: only scripts on unrelated keys run, up to 2000 of
// them. The loop stops as soon as the count reaches 0, so the count can only fall through removal
// work that happens while other scripts run.
TEST_F(EmbeddedEngineTest, TheSweepDropsExpiredKeysNoOneLooksUp) {
    for (int key = 0; key < 200; ++key) {
        const std::string name = "k" + std::to_string(key);
        call({"HSET", name, "a", "1"});
        call({"PEXPIRE", name, "10"});
    }
    engine_.clock().set(start_us + 20 * 1000);
    for (int run = 0; run < 2000 && engine_.key_count() > 0; ++run) {
        eval("return 1", {"other" + std::to_string(run)});
    }
    EXPECT_EQ(engine_.key_count(), 0u);
}

TEST(EmbeddedKeyBound, NewKeysDisplaceTheNearestExpiryAndTheBoundHolds) {
    // The count never exceeding 100 shows the first field bounds the number of keys here.
    EmbeddedEngine engine({100, 5000, 4});
    engine.clock().set(start_us);
    for (int key = 0; key < 5000; ++key) {
        const std::string name = "{" + std::to_string(key) + "}";
        ASSERT_FALSE(engine.eval("redis.call('HSET', KEYS[1], 'a', 1) "
                                 "return redis.call('PEXPIRE', KEYS[1], 60000)",
                                 {name}, {})
                         .is_error());
        ASSERT_LE(engine.key_count(), 100u);
    }
    // Ending with at least 90 keys shows the bound is kept by displacing a few keys at a time, not
    // by emptying the store.
    EXPECT_GE(engine.key_count(), 90u);
}

struct ConversionCase {
    std::string script;
    std::string expected;
};

class LuaConversions : public EmbeddedEngineTest,
                       public ::testing::WithParamInterface<ConversionCase> {};

// "{sha}" in an expected error stands for the script's digest.
TEST_P(LuaConversions, AsRedisConverts) {
    // Every conversion script gets KEYS[1] = "h", a hash, which is why ZSCORE on it fails with
    // WRONGTYPE and TYPE answers hash.
    call({"HSET", "h", "a", "1"});
    std::string expected = GetParam().expected;
    // Errors raised through redis.call carry the script's SHA1 hex, so the 5-character placeholder
    // is replaced with the digest of this case's script text.
    const std::size_t at = expected.find("{sha}");
    if (at != std::string::npos) {
        expected.replace(at, 5, sha1_hex(GetParam().script));
    }
    EXPECT_EQ(shape(eval(GetParam().script, {"h"})), expected);
}

// Lua numbers become integers by truncation toward zero (3.99 to 3, -3.99 to -3), and 1e20 comes
// back as the minimum long long. A table stops at its first nil, so 5 is lost; true becomes 1 and
// false nil. redis.call raises the error with the script suffix, while redis.pcall returns it as
// the reply.
INSTANTIATE_TEST_SUITE_P(
    Embedded, LuaConversions,
    ::testing::Values(
        ConversionCase{"return 3.99", ":3"}, ConversionCase{"return -3.99", ":-3"},
        ConversionCase{"return 1e20", ":-9223372036854775808"},
        ConversionCase{"return {1, 'a', true, false, nil, 5}", "[:1 $a :1 nil]"},
        ConversionCase{"return {ok='fine'}", "+fine"},
        ConversionCase{"return redis.error_reply('FOO bar')", "-FOO bar"},
        ConversionCase{"return {err=5}", "[]"},
        ConversionCase{"return redis.call('HGET', KEYS[1], 'nope') == false", ":1"},
        ConversionCase{"return redis.call('TYPE', KEYS[1]).ok", "$hash"},
        ConversionCase{"return redis.pcall('ZSCORE', KEYS[1], 'a')",
                       "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        ConversionCase{"return redis.call('ZSCORE', KEYS[1], 'a')",
                       "-WRONGTYPE Operation against a key holding the wrong kind of value "
                       "script: {sha}, on @user_script:1."},
        ConversionCase{"return x",
                       "-ERR user_script:1: Script attempted to access nonexistent global "
                       "variable 'x' script: {sha}, on "
                       "@user_script:1."},
        ConversionCase{"x = 1",
                       "-ERR user_script:1: Attempt to modify a readonly table script: "
                       "{sha}, on @user_script:1."},
        ConversionCase{"return {type(os), type(io), type(loadfile), type(dofile)}",
                       "-ERR user_script:1: Script attempted to access nonexistent global "
                       "variable 'os' script: {sha}, on "
                       "@user_script:1."},
        ConversionCase{"return redis.sha1hex('abc')", "$a9993e364706816aba3e25717850c26c9cd0d89d"}));

TEST_F(EmbeddedEngineTest, ARunawayScriptIsStoppedAndTheEngineKeepsWorking) {
    // Scripts here stop after the engine's time limit; the nested pcall inside an endless loop
    // checks that a script cannot catch the stop and go on.
    EmbeddedEngine engine({1000, 50, 1});
    const Reply stopped = engine.eval(
        "while true do pcall(function() while true do end end) end", {}, {});
    ASSERT_TRUE(stopped.is_error());
    // A prefix check: rfind from position 0 returns 0 only when the text starts with the message.
    EXPECT_EQ(stopped.text.rfind("ERR Script killed: it ran longer than the time limit", 0), 0u)
        << stopped.text;
    // A later script still runs, so the stopped script left the engine usable.
    EXPECT_EQ(shape(engine.eval("return 7", {}, {})), ":7");
}

// load_script replies with the digest text, which eval_sha then runs from the cache. After
// flush_scripts the same digest gets NOSCRIPT, and a script that does not compile is refused by
// load_script itself.
TEST_F(EmbeddedEngineTest, ScriptsAreCachedByTheirSha1) {
    const Reply loaded = engine_.load_script("return 42");
    EXPECT_EQ(loaded.text, "1fa00e76656cc152ad327c13fe365858fd7be306");
    EXPECT_EQ(shape(engine_.eval_sha(loaded.text, {}, {})), ":42");
    engine_.flush_scripts();
    EXPECT_EQ(shape(engine_.eval_sha(loaded.text, {}, {})),
              "-NOSCRIPT No matching script. Please use EVAL.");
    EXPECT_EQ(shape(engine_.load_script("return +")),
              "-ERR Error compiling script (new function): user_script:1: unexpected symbol "
              "near '+'");
}

// Four threads each add 500 members to one key under the single tag "{t}". Members
// thread*1000+call never repeat because call stays below 500, so each ZADD must return 1 and any
// lost update leaves the total below 2000.
TEST(EmbeddedClient, CountsExactlyFromManyThreadsOnOneTag) {
    EmbeddedClient client({1000, 5000, 8});
    const std::string script = "return redis.call('ZADD', KEYS[1], 1, ARGV[1])";
    const std::string sha = client.load_script(script);
    std::vector<std::thread> threads;
    std::atomic<long long> added{0};
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&, thread] {
            for (long long call = 0; call < 500; ++call) {
                added += client.eval_script(
                    ScriptCall{sha, {"k"}, {thread * 1000 + call}, script, "p:{t}:"})[0];
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(added.load(), 2000);
    EXPECT_THROW(client.eval_sha(ScriptCall{"0000000000000000000000000000000000000000", {}, {}}),
                 CommandFailure);
}

// parse_integer accepts the minimum long long but refuses one past the maximum, leading zeros, a
// plus sign, spaces, the empty string and a lone minus. parse_score takes "+inf" yet refuses
// "1e999", which overflows.
TEST(NumberText, ParsesAsRedis) {
    long long value = 0;
    EXPECT_TRUE(parse_integer("-9223372036854775808", value));
    EXPECT_EQ(value, std::numeric_limits<long long>::min());
    for (const char* refused : {"9223372036854775808", "01", "+1", " 1", "1 ", "", "-"}) {
        EXPECT_FALSE(parse_integer(refused, value)) << refused;
    }
    double score = 0;
    EXPECT_TRUE(parse_score("+inf", score));
    EXPECT_FALSE(parse_score("1e999", score));
    // double_text writes an integral double without exponent or fraction, and negative infinity as
    // "-inf".
    EXPECT_EQ(double_text(1734000000000000.0), "1734000000000000");
    EXPECT_EQ(double_text(-1.0 / 0.0), "-inf");
}

}  // namespace
}  // namespace vorn
