/*
 * Lends a fixed set of ScriptRunners, each behind its own mutex, to calls that hold a Lease. The
 * Lease owns the locked mutex, so the runner is free again when the Lease is destroyed. lend
 * blocks only when every slot is taken.
 */
#include "embedded/runner_pool.h"

#include <algorithm>
#include <thread>

namespace vorn {

struct RunnerPool::Slot {
    Slot(const ScriptCache& cache, int time_limit_ms, std::size_t shard_count)
        : runner(cache, time_limit_ms, shard_count) {}

    std::mutex mutex;
    ScriptRunner runner;
};

RunnerPool::RunnerPool(const ScriptCache& cache, int time_limit_ms, std::size_t shard_count,
                       std::size_t size) {
    for (std::size_t index = 0; index < std::max<std::size_t>(size, 1); ++index) {
        slots_.push_back(std::make_unique<Slot>(cache, time_limit_ms, shard_count));
    }
}

// Defined here, where Slot is complete, since destroying a unique_ptr<Slot> needs the full type.
RunnerPool::~RunnerPool() = default;

RunnerPool::Lease RunnerPool::lend(std::size_t spread) {
    for (auto& slot : slots_) {
        std::unique_lock<std::mutex> lock(slot->mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            return Lease(std::move(lock), slot->runner);
        }
    }
    Slot& slot = *slots_[spread % slots_.size()];
    return Lease(std::unique_lock<std::mutex>(slot.mutex), slot.runner);
}

std::vector<std::mutex*> RunnerPool::locks() {
    std::vector<std::mutex*> all;
    for (auto& slot : slots_) {
        all.push_back(&slot->mutex);
    }
    return all;
}

std::size_t RunnerPool::default_size(std::size_t shard_count) {
    // hardware_concurrency may report 0, hence the floor of 1. A shard_count of 0 gives 0, which
    // the constructor raises to one slot.
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    return std::min(threads, shard_count);
}

}  // namespace vorn
