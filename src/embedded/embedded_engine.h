// EmbeddedEngine: Redis's scripting in the process. Keys live in shards, each
// with its own lock and keyspace; a script runs under the lock of the shard
// of its keys, in a Lua state lent by a small pool (RunnerPool), and its keys
// must share one hash slot (as in a Redis
// Cluster: all keys of one check share one "{tag}"). Scripts are cached by
// their SHA-1 digest (load_script, eval_sha, NOSCRIPT). The key bound is
// split evenly among the shards; a shard at its share makes room as
// Keyspace describes. Thread-safe. Every failure is an error reply; throws
// only std::bad_alloc, and std::invalid_argument for impossible options. A
// child of fork() gets a copy of the keys and scripts as they stood at the
// fork (no call is half done in it) and goes on alone.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "embedded/engine_clock.h"
#include "embedded/keyspace.h"
#include "embedded/reply.h"
#include "embedded/script_cache.h"
#include "embedded/runner_pool.h"

namespace vorn {

struct EmbeddedOptions {
    // The most keys held at once.
    std::size_t max_keys = 1000000;
    // A script that runs longer is stopped with an error.
    int script_time_limit_ms = 5000;
    // Independent locks; fewer when max_keys is smaller.
    std::size_t shards = 64;
};

class EmbeddedEngine {
public:
    explicit EmbeddedEngine(const EmbeddedOptions& options = {});
    ~EmbeddedEngine();

    EmbeddedEngine(const EmbeddedEngine&) = delete;
    EmbeddedEngine& operator=(const EmbeddedEngine&) = delete;

    // SCRIPT LOAD: the digest as a bulk reply, or the compile error.
    Reply load_script(const std::string& text);
    // EVALSHA and EVAL.
    Reply eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                   const std::vector<std::string>& args);
    Reply eval(const std::string& text, const std::vector<std::string>& keys,
               const std::vector<std::string>& args);
    bool script_exists(const std::string& sha) const;
    // SCRIPT FLUSH.
    void flush_scripts();
    // One command outside any script, under its first key's shard lock.
    Reply call(const std::vector<std::string>& argv);
    // FLUSHALL.
    void flush_keys();

    // The keys held now, expired ones not yet dropped included.
    std::size_t key_count() const;
    std::size_t max_keys() const { return max_keys_; }
    EngineClock& clock() { return clock_; }

private:
    struct Shard;
    std::vector<std::mutex*> locks();
    Reply run(const std::string& sha, const std::string* text,
              const std::vector<std::string>& keys, const std::vector<std::string>& args);

    EngineClock clock_;
    ScriptCache scripts_;
    std::size_t max_keys_;
    std::vector<std::unique_ptr<Shard>> shards_;
    RunnerPool runners_;
};

}  // namespace vorn
