// The pool of Lua states the embedded engine's scripts borrow: a lone caller
// keeps the same state, concurrent callers get their own, and a caller that
// finds every state busy waits for one; scripts of many threads on many
// shards, sharing the pool, count exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "embedded/embedded_client.h"
#include "embedded/runner_pool.h"

namespace vorn {
namespace {

TEST(RunnerPool, ALoneCallerKeepsTheSameRunner) {
    ScriptCache cache;
    RunnerPool pool(cache, 1000, 8, 3);
    ScriptRunner* first = nullptr;
    for (std::size_t shard = 0; shard < 8; ++shard) {
        RunnerPool::Lease lease = pool.lend(shard);
        if (first == nullptr) {
            first = &lease.runner();
        }
        EXPECT_EQ(&lease.runner(), first) << "shard " << shard;
    }
}

TEST(RunnerPool, HeldRunnersAreNeverLentTwice) {
    ScriptCache cache;
    RunnerPool pool(cache, 1000, 8, 3);
    RunnerPool::Lease first = pool.lend(0);
    RunnerPool::Lease second = pool.lend(0);
    RunnerPool::Lease third = pool.lend(0);
    EXPECT_NE(&first.runner(), &second.runner());
    EXPECT_NE(&first.runner(), &third.runner());
    EXPECT_NE(&second.runner(), &third.runner());
}

TEST(RunnerPool, ACallerWaitsWhileEveryRunnerIsBusy) {
    ScriptCache cache;
    RunnerPool pool(cache, 1000, 8, 1);
    std::atomic<bool> lent{false};
    std::thread waiter;
    {
        RunnerPool::Lease held = pool.lend(0);
        waiter = std::thread([&] {
            RunnerPool::Lease lease = pool.lend(5);
            lent = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(lent.load());
    }
    waiter.join();
    EXPECT_TRUE(lent.load());
}

TEST(RunnerPool, ThreadsOnManyTagsCountExactly) {
    EmbeddedClient client({1000, 5000, 8});
    const std::string script = "return redis.call('ZADD', KEYS[1], 1, ARGV[1])";
    const std::string sha = client.load_script(script);
    std::vector<std::thread> threads;
    std::atomic<long long> added{0};
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&, thread] {
            for (long long call = 0; call < 400; ++call) {
                // Twenty tags: the threads meet on shards and in the pool.
                const std::string prefix = "p:{t" + std::to_string(call % 20) + "}:";
                added += client.eval_script(
                    ScriptCall{sha, {"k"}, {thread * 1000 + call}, script, prefix})[0];
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(added.load(), 1600);
}

}  // namespace
}  // namespace vorn
