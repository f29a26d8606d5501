// RunnerPool: the Lua states that the engine's scripts run in, far fewer
// than its shards: one for each thread the machine runs at once. A Lua state
// holds its compiled scripts and its heap; a script that meets a state still
// in the processor's cache runs several times faster than one that meets a
// cold state, as one of many states used in turn would be. So a call takes
// the first free state, and a lone thread keeps reusing the same one.
// Thread-safe; throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "embedded/script_cache.h"
#include "embedded/script_runner.h"

namespace vorn {

class RunnerPool {
    struct Slot;

public:
    // A runner lent to one call, given back when the lease ends.
    class Lease {
    public:
        ScriptRunner& runner() { return *runner_; }

    private:
        friend class RunnerPool;
        Lease(std::unique_lock<std::mutex> lock, ScriptRunner& runner)
            : lock_(std::move(lock)), runner_(&runner) {}
        std::unique_lock<std::mutex> lock_;
        ScriptRunner* runner_;
    };

    // `size` runners (at least one) for an engine of `shard_count` shards.
    RunnerPool(const ScriptCache& cache, int time_limit_ms, std::size_t shard_count,
               std::size_t size);
    ~RunnerPool();

    RunnerPool(const RunnerPool&) = delete;
    RunnerPool& operator=(const RunnerPool&) = delete;

    // The first free runner; when all are busy, waits for the one that
    // `spread` (a shard's number) picks, so that waiting calls share them out.
    Lease lend(std::size_t spread);
    // Each runner's lock, for ForkGuard.
    std::vector<std::mutex*> locks();

    // One runner for each thread the machine runs at once, never more than
    // the shards.
    static std::size_t default_size(std::size_t shard_count);

private:
    std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace vorn
