/*
 * Tests how cluster replies become routing data. It checks key_slot and hashed_part against known
 * slots and hash-tag rules, slot maps built from the shard-list and slot-range reply shapes, and
 * ClusterAnswer read from error texts. Replies are written as RESP text by small builders and
 * parsed by hiredis's reader, so the code under test gets real redisReply trees.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "client/failure.h"
#include "client/hiredis_handles.h"
#include "client/reply_error.h"
#include "cluster/cluster_reply.h"
#include "cluster/key_slot.h"
#include "cluster/slot_map.h"

namespace vorn {

// gtest finds PrintTo by argument-dependent lookup, so it must sit in namespace vorn to show a
// NodeAddress as its text in failure messages.
void PrintTo(const NodeAddress& address, std::ostream* out) { *out << address.text(); }

}  // namespace vorn

namespace {

using vorn::key_slot;
using vorn::NodeAddress;

TEST(KeySlot, MatchesTheClustersSlotsOfKnownKeys) {
    // CRC16/XMODEM's check value: 0x31C3 = 12739.
    EXPECT_EQ(key_slot("123456789"), 12739);
    EXPECT_EQ(key_slot("foo"), 12182);
    EXPECT_EQ(key_slot("bar"), 5061);
    // An empty key has no tag and hashes to slot 0.
    EXPECT_EQ(key_slot(""), 0);
}

TEST(KeySlot, AHashTagDecidesTheSlotWhenItHoldsText) {
    EXPECT_EQ(key_slot("{user1000}.following"), key_slot("user1000"));
    EXPECT_EQ(key_slot("{user1000}.followers"), key_slot("user1000"));
    EXPECT_EQ(key_slot("foo{bar}{zap}"), key_slot("bar"));  // the first tag only
    EXPECT_EQ(key_slot("foo{{bar}}zap"), key_slot("{bar"));  // up to the first '}'
    EXPECT_EQ(key_slot("foo{}{bar}"), key_slot(std::string("foo{}{bar}")));  // empty: whole key
    EXPECT_NE(key_slot("foo{}{bar}"), key_slot("bar"));
    EXPECT_EQ(key_slot("foo{bar"), key_slot(std::string("foo{bar")));  // unclosed: whole key
    // hashed_part returns the tag's text without its braces.
    EXPECT_EQ(vorn::hashed_part("vorn:{0123456789abcdef}:ff"), "0123456789abcdef");
}

// A reply tree read from RESP text by hiredis's own reader.
vorn::ReplyPtr parse(const std::string& resp) {
    // Each call gets its own reader, fed one complete reply. The EXPECTs report a reply that did
    // not parse in one piece.
    std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(),
                                                                    redisReaderFree);
    redisReaderFeed(reader.get(), resp.data(), resp.size());
    void* reply = nullptr;
    EXPECT_EQ(redisReaderGetReply(reader.get(), &reply), REDIS_OK);
    EXPECT_NE(reply, nullptr);
    return vorn::ReplyPtr(static_cast<redisReply*>(reply));
}

std::string bulk(const std::string& text) {
    // For example, bulk("id") is "$2\r\nid\r\n".
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

std::string node(const std::string& endpoint, int port, int tls_port, const std::string& role,
                 const std::string& health) {
    // The fields are name/value pairs. The six pairs give the base count of 12, and tls-port adds
    // one more pair (2 elements) only when it is nonzero.
    std::string fields = bulk("id") + bulk("abc") + bulk("port") + ":" + std::to_string(port) +
                         "\r\n" + bulk("ip") + bulk("127.0.0.1") + bulk("endpoint") +
                         bulk(endpoint) + bulk("role") + bulk(role) + bulk("health") + bulk(health);
    int count = 12;
    if (tls_port) {
        fields += bulk("tls-port") + ":" + std::to_string(tls_port) + "\r\n";
        count += 2;
    }
    return "*" + std::to_string(count) + "\r\n" + fields;
}

std::string shard(const std::string& slots, int slot_numbers, const std::string& nodes,
                  int node_count) {
    // A shard is a map of two pairs. "slots" is a flat list of start/end numbers; for example
    // ":0\r\n:99\r\n" with slot_numbers 2 is the range 0 to 99. "nodes" is a list of node maps.
    return "*4\r\n" + bulk("slots") + "*" + std::to_string(slot_numbers) + "\r\n" + slots +
           bulk("nodes") + "*" + std::to_string(node_count) + "\r\n" + nodes;
}

TEST(SlotMapFromShards, TakesEachShardsPrimaryOnlineAndEveryNode) {
    const std::string shards =
        "*2\r\n" +
        shard(":0\r\n:99\r\n:200\r\n:299\r\n", 4,
              node("127.0.0.1", 7000, 0, "master", "online") +
                  node("127.0.0.1", 7003, 0, "replica", "online"),
              2) +
        // After a failover: the old primary failed, its replica promoted.
        shard(":100\r\n:199\r\n", 2,
              node("127.0.0.1", 7001, 0, "master", "failed") +
                  node("", 7004, 0, "master", "online"),
              2);
    // Shard 0 owns slots 0–99 and 200–299 at port 7000. Shard 1's failed primary at 7001 is passed
    // over for the online one at 7004.
    const vorn::SlotMap map = vorn::slot_map_from_shards(*parse(shards), "10.1.1.1", false);
    ASSERT_EQ(map.primaries().size(), 2u);
    EXPECT_EQ(map.primaries()[map.owner_index(0)], (NodeAddress{"127.0.0.1", 7000}));
    EXPECT_EQ(map.primaries()[map.owner_index(250)], (NodeAddress{"127.0.0.1", 7000}));
    // Without an endpoint, its address.
    EXPECT_EQ(map.primaries()[map.owner_index(150)], (NodeAddress{"127.0.0.1", 7004}));
    // Slot 300 lies in no range, so it has no owner and gives -1.
    EXPECT_EQ(map.owner_index(300), -1);
    // nodes() keeps all four: the replica and the failed node are included.
    EXPECT_EQ(map.nodes().size(), 4u);
}

TEST(SlotMapFromShards, TakesTheTlsPortForTls) {
    const std::string shards =
        "*1\r\n" + shard(":0\r\n:16383\r\n", 2, node("::1", 7000, 8000, "master", "online"), 1);
    // With TLS the tls-port 8000 is taken. Without it the port is 7000, and text() brackets the
    // IPv6 host.
    EXPECT_EQ(vorn::slot_map_from_shards(*parse(shards), "x", true).primaries()[0],
              (NodeAddress{"::1", 8000}));
    EXPECT_EQ(vorn::slot_map_from_shards(*parse(shards), "x", false).primaries()[0].text(),
              "[::1]:7000");
}

TEST(SlotMapFromSlots, TakesTheFirstNodeOfEachRangeAsItsPrimary) {
    // Each range is start, end, then node entries of host, port and an optional id. The first
    // entry becomes the range's primary.
    const std::string slots = "*2\r\n*4\r\n:0\r\n:8191\r\n*3\r\n" + bulk("127.0.0.1") +
                              ":7000\r\n" + bulk("id0") + "*3\r\n" + bulk("127.0.0.1") +
                              ":7003\r\n" + bulk("id3") + "*3\r\n:8192\r\n:16383\r\n*2\r\n" +
                              bulk("") + ":7001\r\n";
    const vorn::SlotMap map = vorn::slot_map_from_slots(*parse(slots), "127.0.0.9");
    EXPECT_EQ(map.primaries()[map.owner_index(8191)], (NodeAddress{"127.0.0.1", 7000}));
    // The empty host in the second range is replaced by the address passed in, 127.0.0.9.
    EXPECT_EQ(map.primaries()[map.owner_index(8192)], (NodeAddress{"127.0.0.9", 7001}));
    // Three nodes: 7000 and 7003 from the first range, 7001 from the second.
    EXPECT_EQ(map.nodes().size(), 3u);
}

TEST(SlotMap, RepliesOfAnotherShapeAreRefused) {
    // Three replies are refused: a bare integer, a shard whose slots value is an integer instead
    // of a list, and a range ending at 99999.
    EXPECT_THROW(vorn::slot_map_from_shards(*parse(":1\r\n"), "x", false), std::runtime_error);
    EXPECT_THROW(vorn::slot_map_from_shards(*parse("*1\r\n*2\r\n" + bulk("slots") + ":1\r\n"),
                                            "x", false),
                 std::runtime_error);
    EXPECT_THROW(vorn::slot_map_from_slots(*parse("*1\r\n*3\r\n:0\r\n:99999\r\n*2\r\n" +
                                                  bulk("h") + ":1\r\n"),
                                           "x"),
                 std::runtime_error);
}

// Slot numbers that an int would cut to a slot in range (2^32 to 0).
TEST(SlotMap, SlotNumbersBeyondTheClustersAreRefusedNotCut) {
    // 4294967296 is 2^32, so cutting it to 32 bits gives 0, and 4294967297 gives 1; -4294967296
    // also gives 0. All of these would be valid slots, yet the parsers are expected to reject
    // them.
    for (const std::string& beyond : {"4294967296", "4294967297", "-4294967296"}) {
        const std::string ranges = ":0\r\n:" + beyond + "\r\n";
        EXPECT_THROW(vorn::slot_map_from_slots(
                         *parse("*1\r\n*3\r\n" + ranges + "*2\r\n" + bulk("h") + ":1\r\n"), "x"),
                     std::runtime_error)
            << beyond;
        EXPECT_THROW(vorn::slot_map_from_shards(
                         *parse("*1\r\n" + shard(ranges, 2, node("h", 7000, 0, "master", "online"), 1)),
                         "x", false),
                     std::runtime_error)
            << beyond;
        // Here the out-of-range number is the start of the range rather than its end.
        EXPECT_THROW(vorn::slot_map_from_shards(
                         *parse("*1\r\n" + shard(":" + beyond + "\r\n:5\r\n", 2,
                                                 node("h", 7000, 0, "master", "online"), 1)),
                         "x", false),
                     std::runtime_error)
            << beyond;
    }
}

// One expected result. slot, host and port are checked only for moved and ask.
struct Answer {
    const char* text;
    vorn::ClusterAnswer::Kind kind;
    int slot;
    const char* host;
    int port;
};

class ClusterAnswers : public ::testing::TestWithParam<Answer> {};

TEST_P(ClusterAnswers, AreReadFromTheErrorRepliesCode) {
    const Answer& expected = GetParam();
    // The text is wrapped as a parsed reply error inside a failure of kind reply.
    const vorn::CommandFailure failure(vorn::FailureKind::reply, "Lua error",
                                       vorn::parse_reply_error(expected.text));
    const vorn::ClusterAnswer answer = vorn::cluster_answer_of(failure, "10.0.0.7");
    EXPECT_EQ(answer.kind, expected.kind);
    if (expected.kind == vorn::ClusterAnswer::Kind::moved ||
        expected.kind == vorn::ClusterAnswer::Kind::ask) {
        EXPECT_EQ(answer.slot, expected.slot);
        EXPECT_EQ(answer.node, (NodeAddress{expected.host, expected.port}));
    }
}

using Kind = vorn::ClusterAnswer::Kind;
// Slot 16383 is accepted, while 16384, 2^32 and -1 are not. A missing or out-of-range port, a bare
// MOVED, a longer word such as MOVEDX, and MOVED inside an ERR text all yield other.
INSTANTIATE_TEST_SUITE_P(
    Texts, ClusterAnswers,
    ::testing::Values(
        Answer{"MOVED 3999 127.0.0.1:7001", Kind::moved, 3999, "127.0.0.1", 7001},
        Answer{"ASK 16383 ::1:7002", Kind::ask, 16383, "::1", 7002},
        Answer{"MOVED 12 :7005", Kind::moved, 12, "10.0.0.7", 7005},
        Answer{"TRYAGAIN Multiple keys request during rehashing of slot", Kind::try_again, 0,
               "", 0},
        Answer{"CLUSTERDOWN The cluster is down", Kind::cluster_down, 0, "", 0},
        Answer{"MOVED 16384 127.0.0.1:7001", Kind::other, 0, "", 0},
        Answer{"MOVED 4294967296 127.0.0.1:7001", Kind::other, 0, "", 0},
        Answer{"MOVED -1 127.0.0.1:7001", Kind::other, 0, "", 0},
        Answer{"MOVED 1 127.0.0.1", Kind::other, 0, "", 0},
        Answer{"MOVED 1 127.0.0.1:70000", Kind::other, 0, "", 0},
        Answer{"MOVED", Kind::other, 0, "", 0},
        Answer{"MOVEDX 1 h:1", Kind::other, 0, "", 0},
        Answer{"ERR Error running script: MOVED 1 h:1", Kind::other, 0, "", 0}));

TEST(ClusterAnswers, AConnectionFailureIsNoAnswer) {
    const vorn::CommandFailure failure(vorn::FailureKind::unreachable, "Lua error",
                                       vorn::parse_reply_error("MOVED 1 127.0.0.1:7001"));
    // The same MOVED text on an unreachable failure yields other, so only a reply failure is read
    // as a redirect.
    EXPECT_EQ(vorn::cluster_answer_of(failure, "x").kind, Kind::other);
}

}  // namespace
