// Concurrency of the pool, the client's life and the logger, for the thread
// sanitizer build (build/tsan) as much as for the plain one.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/connection_guard.h"
#include "client/redis_client.h"
#include "python/core_client.h"
#include "python/core_logging.h"
#include "reply_server.h"
#include "temp_log.h"

namespace vorn {
namespace {

constexpr int thread_count = 8;

// Answers every command with a PONG status reply, which is what ping() is checked against.
ReplyServer::Answer pong(const std::vector<std::string>&) { return {"+PONG\r\n"}; }

// Runs body(index) on count threads and returns only after all of them have finished.
void run_threads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int index = 0; index < count; ++index) {
        threads.emplace_back(body, index);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST(Concurrency, ManyThreadsShareAPoolOfTwoAndNeverHoldTheSameConnection) {
    ReplyServer server(pong);
    TempLog log;
    // A pool of two connections, so eight threads contend for leases.
    CoreClient client("127.0.0.1", server.port(), 2, 200, log.path(), false);
    std::map<redisContext*, std::atomic<int>> holders;
    {
        // Leasing both connections at once makes their addresses the only keys in holders, each
        // with a zero counter. The map is filled before the threads start, so they only read it.
        ConnectionGuard first(client), second(client);
        holders[&first.connection()];
        holders[&second.connection()];
    }
    std::atomic<int> overlaps{0};
    std::atomic<int> pongs{0};

    run_threads(thread_count, [&](int) {
        for (int round = 0; round < 300; ++round) {
            {
                ConnectionGuard lease(client);
                // at() throws if a lease hands out a connection other than the two collected.
                std::atomic<int>& holding = holders.at(&lease.connection());
                // The counter passes 1 only if another thread holds the same connection at the
                // same time; yield widens that window.
                if (++holding != 1) {
                    ++overlaps;
                }
                std::this_thread::yield();
                --holding;
            }
            // Every tenth round also runs a full command through the same pool, 30 per thread.
            if (round % 10 == 0 && client.ping() == "PONG") {
                ++pongs;
            }
        }
    });

    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(pongs.load(), thread_count * 30);
    // Both connections are back: two leases at once do not wait.
    ConnectionGuard first(client), second(client);
    EXPECT_NE(&first.connection(), &second.connection());
}

TEST(Concurrency, AClientIsDestroyedWhileOtherClientsAreBusy) {
    ReplyServer server(pong);
    TempLog log;
    CoreClient busy("127.0.0.1", server.port(), 2, 200, log.path(), false);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        while (!done) {
            EXPECT_EQ(busy.ping(), "PONG");
        }
    });
    for (int round = 0; round < 20; ++round) {
        // Each round's client has its own pool against the same server, while busy keeps pinging
        // on another thread.
        auto client = std::make_unique<CoreClient>("127.0.0.1", server.port(), 2, 200,
                                                     log.path(), false);
        // Used from other threads, then destroyed here once they are done.
        run_threads(2, [&](int) { EXPECT_EQ(client->ping(), "PONG"); });
        client.reset();
    }
    done = true;
    worker.join();
    EXPECT_EQ(busy.ping(), "PONG");
}

TEST(Concurrency, ReplacingTheLoggerWhileOtherThreadsWriteRecords) {
    ReplyServer server(pong);
    TempLog first_log, second_log;
    CoreClient client("127.0.0.1", server.port(), 2, 200, first_log.path(), false);
    const Records records(default_logger_records());
    std::atomic<bool> done{false};
    std::thread replacer([&] {
        for (int round = 0; round < 200; ++round) {
            // Each round points logging at the other file while the writers below keep logging.
            init_logging(round % 2 ? first_log.path() : second_log.path(), false);
        }
        done = true;
    });
    run_threads(4, [&](int index) {
        while (!done) {
            records.write(spdlog::level::warn, "writer {} is still here", index);
            EXPECT_EQ(client.ping(), "PONG");
        }
    });
    replacer.join();

    // The last replacement (round 199) left the first file in place.
    const std::size_t before = first_log.contents().size();
    EXPECT_EQ(client.ping(), "PONG");
    // Searching from the old end finds only text written after the replacements, so the ping was
    // logged to the first file.
    EXPECT_NE(first_log.contents().find("Executing PING command", before), std::string::npos);
}

}  // namespace
}  // namespace vorn
