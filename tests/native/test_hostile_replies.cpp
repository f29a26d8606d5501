// Replies that a real server never sends: the client must survive them and
// keep every later call in step with its own reply.
#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/redis_client.h"
#include "python/core_client.h"
#include "reply_server.h"
#include "temp_log.h"

namespace vorn {
namespace {

std::string nested_arrays(int depth) {
    std::string reply;
    for (int level = 0; level < depth; ++level) {
        reply += "*1\r\n";
    }
    return reply + ":1\r\n";
}

// The first EVALSHA gets the hostile bytes, every later one ":5".
ReplyServer::Responder first_evalsha_gets(std::string hostile, std::atomic<int>& evalsha_count) {
    return [hostile = std::move(hostile), &evalsha_count](const std::vector<std::string>& command) {
        if (command.at(0) != "EVALSHA") {
            return ReplyServer::Answer{"+PONG\r\n"};
        }
        return ReplyServer::Answer{++evalsha_count == 1 ? hostile : ":5\r\n"};
    };
}

struct HostileCase {
    const char* name;
    std::string first_reply;
    std::vector<long long> first_result;
};

void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

class HostileReplyTest : public ::testing::TestWithParam<HostileCase> {};

// Pool of one: the second call runs on the connection that took the first reply.
TEST_P(HostileReplyTest, TheNextCallGetsItsOwnReply) {
    std::atomic<int> evalsha_count{0};
    ReplyServer server(first_evalsha_gets(GetParam().first_reply, evalsha_count));
    TempLog log;
    CoreClient client("127.0.0.1", server.port(), 1, 200, log.path(), false);

    EXPECT_EQ(client.eval_sha(ScriptCall{"sha", {}, {}}), GetParam().first_result);
    EXPECT_EQ(client.eval_sha(ScriptCall{"sha", {}, {}}), std::vector<long long>{5});
    EXPECT_EQ(client.ping(), "PONG");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileReplyTest,
    ::testing::Values(
        // A sane depth is decoded (a nested array counts 0).
        HostileCase{"Nested100Deep", nested_arrays(100), {0}},
        // hiredis frees reply trees recursively: a million levels used to
        // overflow the stack. Now that reply fails to parse and the retry
        // runs on a fresh connection.
        HostileCase{"NestedAMillionDeep", nested_arrays(1000000), {5}},
        // 14 bytes that announce 2^31 elements: refused at the header, not
        // allocated and walked (seconds, gigabytes).
        HostileCase{"AnArrayOfTwoBillionElements", "*2147483648\r\n", {5}},
        // A second reply that nobody asked for must not become the answer to
        // the next command.
        HostileCase{"UnaskedTrailingReply", ":7\r\n:666\r\n", {7}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn
