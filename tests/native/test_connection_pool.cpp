/*
 * Tests the RedisClient connection pool through CoreClient against a LoopbackListener, which
 * completes connections without answering, so only leasing and opening are exercised. It also
 * checks the connect error text and the timeout split. RedisClientTestPeer reads and sets the
 * pool's private state under its mutex. Leases are taken with ConnectionGuard, which returns the
 * connection when it goes out of scope, even during unwinding.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/connection.h"
#include "client/connector.h"
#include "client/connection_guard.h"
#include "client/redis_client.h"
#include "python/core_client.h"
#include "loopback_listener.h"
#include "temp_log.h"

namespace vorn {

// Reaches the pool's private state for what callers can never observe.
class RedisClientTestPeer {
public:
    // close() is the full shutdown; after it a call fails as the three-attempt test expects.
    static void shut_down(RedisClient& client) { client.close(); }
    // Only the flag the destructor raises first, the idle connections kept.
    static void refuse_leases(RedisClient& client) {
        std::lock_guard<std::mutex> lock(*client.pool_mutex_);
        client.shutting_down_ = true;
    }
    static std::size_t idle_count(RedisClient& client) { return idle(client).size(); }
    // Lists the idle connections in pool order, front first, holding the pool's mutex.
    static std::vector<redisContext*> idle(RedisClient& client) {
        std::lock_guard<std::mutex> lock(*client.pool_mutex_);
        std::vector<redisContext*> connections;
        for (const PooledConnection& pooled : client.pool_) {
            connections.push_back(pooled.connection.get());
        }
        return connections;
    }
};

namespace {

class ConnectionPoolTest : public ::testing::Test {
protected:
    // Each client opens pool_size connections to the listener while it is constructed, as the idle
    // count seen right after construction shows.
    std::unique_ptr<CoreClient> make_client(std::size_t pool_size) {
        return std::make_unique<CoreClient>("127.0.0.1", listener_.port(), pool_size, 200,
                                            log_.path(), false);
    }

    // A fresh listener per test; its backlog holds the pool's connections even though nothing
    // accepts them.
    LoopbackListener listener_;
    TempLog log_;
};

TEST_F(ConnectionPoolTest, LeasesComeInTheOrderOfOpening) {
    auto client = make_client(3);
    const std::vector<redisContext*> idle = RedisClientTestPeer::idle(*client);
    ASSERT_EQ(idle.size(), 3u);
    // Opened one after another, so the descriptors rise in the order of opening.
    EXPECT_LT(idle[0]->fd, idle[1]->fd);
    EXPECT_LT(idle[1]->fd, idle[2]->fd);

    // The three guards take the idle connections front first, so leases come in the order of
    // opening.
    ConnectionGuard a(*client), b(*client), c(*client);
    EXPECT_EQ(&a.connection(), idle[0]);
    EXPECT_EQ(&b.connection(), idle[1]);
    EXPECT_EQ(&c.connection(), idle[2]);
}

TEST_F(ConnectionPoolTest, AReturnedConnectionGoesToTheBack) {
    auto client = make_client(3);
    const std::vector<redisContext*> idle = RedisClientTestPeer::idle(*client);
    { ConnectionGuard cycle(*client); }

    // The cycled connection went to the back, so the order is now 1, 2, 0.
    ConnectionGuard b(*client), c(*client), a(*client);
    EXPECT_EQ(&b.connection(), idle[1]);
    EXPECT_EQ(&c.connection(), idle[2]);
    EXPECT_EQ(&a.connection(), idle[0]);
}

TEST_F(ConnectionPoolTest, ASecondThreadWaitsForTheOnlyConnection) {
    auto client = make_client(1);
    std::atomic<bool> leased{false};
    redisContext* received = nullptr;
    redisContext* held = nullptr;
    std::thread waiter;
    {
        ConnectionGuard lease(*client);
        held = &lease.connection();
        // The waiter starts while the only connection is leased and blocks in ConnectionGuard
        // until this scope ends.
        waiter = std::thread([&] {
            ConnectionGuard second(*client);
            received = &second.connection();
            leased = true;
        });
        // 100 ms gives the waiter time to lease if it could; leased staying false shows it is
        // blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(leased.load());
    }
    waiter.join();
    EXPECT_TRUE(leased.load());
    // The waiter receives the very connection the first guard gave back.
    EXPECT_EQ(received, held);
}

TEST_F(ConnectionPoolTest, NoLeaseOnceShuttingDownEvenWithIdleConnections) {
    auto client = make_client(2);
    // Only the flag is raised and both connections stay idle, yet the lease still fails: the
    // shutdown check comes before a connection is taken.
    RedisClientTestPeer::refuse_leases(*client);
    ASSERT_EQ(RedisClientTestPeer::idle_count(*client), 2u);
    try {
        ConnectionGuard lease(*client);
        FAIL() << "a lease was granted while shutting down";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Client is shutting down");
    }
    // The refused lease took nothing from the pool.
    EXPECT_EQ(RedisClientTestPeer::idle_count(*client), 2u);
}

TEST_F(ConnectionPoolTest, ACallOnAClientShuttingDownFailsAfterThreeAttempts) {
    auto client = make_client(2);
    RedisClientTestPeer::shut_down(*client);
    try {
        client->ping();
        FAIL() << "ping succeeded while shutting down";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Client is shutting down");
    }
    const std::string text = log_.contents();
    // Each of the three attempts fails the same way, with delays of 50 ms and then 100 ms between
    // them.
    EXPECT_NE(text.find("Attempt 1/3 failed: Client is shutting down. Retrying in 50ms..."),
              std::string::npos);
    EXPECT_NE(text.find("Attempt 2/3 failed: Client is shutting down. Retrying in 100ms..."),
              std::string::npos);
    EXPECT_NE(text.find("All 3 attempts failed. Final error: Client is shutting down"),
              std::string::npos);
}

TEST_F(ConnectionPoolTest, AFailureWhileLeasedReturnsTheConnection) {
    auto client = make_client(3);
    EXPECT_THROW(
        {
            ConnectionGuard lease(*client);
            throw std::runtime_error("command failed");
        },
        std::runtime_error);
    // The guard's destructor ran during unwinding, so all three connections are idle again.
    EXPECT_EQ(RedisClientTestPeer::idle_count(*client), 3u);
}

// The three sizes are 0, one above 10000 and SIZE_MAX. The log file is never created, so the size
// check runs before logging opens its file.
TEST_F(ConnectionPoolTest, ImpossiblePoolSizesAreRefusedBeforeLoggingStarts) {
    for (std::size_t pool_size :
         {std::size_t{0}, std::size_t{10001}, std::numeric_limits<std::size_t>::max()}) {
        try {
            make_client(pool_size);
            FAIL() << "pool_size " << pool_size << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "pool_size must be between 1 and 10000");
        }
        EXPECT_FALSE(log_.exists());
    }
}

TEST(Connect, FailureNamesTheReason) {
    TempLog log;
    int closed_port;
    {
        // The listener closes at the end of this block, leaving its port free, and a connect to it
        // is expected to be refused.
        LoopbackListener listener;
        closed_port = listener.port();
    }
    try {
        CoreClient client("127.0.0.1", closed_port, 2, 200, log.path(), false);
        FAIL() << "connected to a closed port";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Redis Connection Failed: Connection refused");
    }
}

struct TimeoutSplit {
    int timeout_ms;
    long seconds;
    long microseconds;
};

void PrintTo(const TimeoutSplit& split, std::ostream* out) { *out << split.timeout_ms << " ms"; }

class ConnectTimeout : public ::testing::TestWithParam<TimeoutSplit> {};

TEST_P(ConnectTimeout, SplitsIntoSecondsAndMicroseconds) {
    // timeout_of splits milliseconds into a timeval; for example, 1500 ms becomes 1 s and 500000
    // µs.
    const timeval timeout = timeout_of(GetParam().timeout_ms);
    EXPECT_EQ(timeout.tv_sec, GetParam().seconds);
    EXPECT_EQ(timeout.tv_usec, GetParam().microseconds);
}

// 999 and 1000 lie on either side of a whole second.
INSTANTIATE_TEST_SUITE_P(Splits, ConnectTimeout,
                         ::testing::Values(TimeoutSplit{200, 0, 200000},
                                           TimeoutSplit{999, 0, 999000},
                                           TimeoutSplit{1000, 1, 0},
                                           TimeoutSplit{1500, 1, 500000}));

}  // namespace
}  // namespace vorn
