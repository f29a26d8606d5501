/*
 * Runs Redis-style scripts against keys kept in memory and split into shards, each shard with a
 * mutex and a Keyspace. A script's keys must share one slot, which picks the shard. The shard's
 * lock is held while a runner from the pool executes the script, and a few expired keys are swept
 * afterwards. The engine gives its locks, in acquisition order, to ForkGuard and removes them when
 * destroyed.
 */
#include "embedded/embedded_engine.h"

#include <algorithm>
#include <stdexcept>

#include "cluster/key_slot.h"
#include "embedded/commands.h"
#include "embedded/fork_guard.h"

namespace vorn {

namespace {

// Buckets of a shard visited for expired keys after each script.
constexpr std::size_t sweep_per_call = 4;

}  // namespace

struct EmbeddedEngine::Shard {
    explicit Shard(std::size_t capacity) : keys(capacity) {}

    std::mutex mutex;
    Keyspace keys;
};

namespace {

// This rejects zero options and caps the shard count at max_keys so every shard can hold at least
// one key: max_keys 10 with 64 shards gives 10 shards.
std::size_t shard_count(const EmbeddedOptions& options) {
    if (options.max_keys < 1 || options.shards < 1 || options.script_time_limit_ms < 1) {
        throw std::invalid_argument(
            "max_keys, shards and script_time_limit_ms must be at least 1");
    }
    return std::min(options.shards, options.max_keys);
}

}  // namespace

// scripts_ is declared before runners_, so it is already built when the pool is given it.
EmbeddedEngine::EmbeddedEngine(const EmbeddedOptions& options)
    : max_keys_(options.max_keys),
      runners_(scripts_, options.script_time_limit_ms, shard_count(options),
               RunnerPool::default_size(shard_count(options))) {
    // Each shard holds its share of the bound, so the whole never exceeds it.
    const std::size_t count = shard_count(options);
    for (std::size_t index = 0; index < count; ++index) {
        // Integer division can leave keys unused: 1000 keys over 64 shards gives 15 per shard, 960
        // in all.
        shards_.push_back(std::make_unique<Shard>(options.max_keys / count));
    }
    ForkGuard::add(locks());
}

EmbeddedEngine::~EmbeddedEngine() { ForkGuard::remove(locks()); }

// Every lock of the engine, shards before runners before the script cache:
// the order in which a call takes them.
std::vector<std::mutex*> EmbeddedEngine::locks() {
    // Shard locks come first, in index order, matching run(), which locks a shard before borrowing
    // a runner.
    std::vector<std::mutex*> all;
    for (auto& shard : shards_) {
        all.push_back(&shard->mutex);
    }
    for (std::mutex* runner : runners_.locks()) {
        all.push_back(runner);
    }
    all.push_back(&scripts_.mutex());
    return all;
}

Reply EmbeddedEngine::load_script(const std::string& text) {
    // Text that does not compile is never cached, and the digest is returned as a bulk reply.
    Reply error = ScriptRunner::compile_error(text);
    if (error.is_error()) {
        return error;
    }
    return Reply::bulk(scripts_.add(text));
}

Reply EmbeddedEngine::eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                               const std::vector<std::string>& args) {
    return run(sha, nullptr, keys, args);
}

Reply EmbeddedEngine::eval(const std::string& text, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
    const std::string sha = sha1_hex(text);
    // The text is passed along so run can compile it when the digest is not cached. A script that
    // compiles but fails at run time is still kept.
    Reply reply = run(sha, &text, keys, args);
    // EVAL keeps a script that compiled, as Redis does.
    if (!(reply.is_error() && reply.text.rfind("ERR Error compiling script", 0) == 0)) {
        scripts_.add(sha, text);
    }
    return reply;
}

bool EmbeddedEngine::script_exists(const std::string& sha) const {
    return scripts_.find(sha) != nullptr;
}

void EmbeddedEngine::flush_scripts() { scripts_.flush(); }

Reply EmbeddedEngine::run(const std::string& sha, const std::string* text,
                          const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) {
    // A call with no keys uses slot 0 and so shard 0. A mismatch is refused before any lock is
    // taken.
    const int slot = keys.empty() ? 0 : key_slot(keys[0]);
    for (const std::string& key : keys) {
        if (key_slot(key) != slot) {
            return Reply::error("CROSSSLOT Keys in request don't hash to the same slot");
        }
    }
    // Keys of one slot always reach the same shard: slot 12182 with 64 shards goes to shard 22.
    const std::size_t shard_index = static_cast<std::size_t>(slot) % shards_.size();
    Shard& shard = *shards_[shard_index];
    const std::lock_guard<std::mutex> lock(shard.mutex);
    RunnerPool::Lease lease = runners_.lend(shard_index);
    CommandContext context{shard.keys, clock_.now_us() / 1000, clock_};
    Reply reply = lease.runner().run(sha, text, keys, args, context, shard_index);
    // The sweep runs after the script, still under the shard lock, using a fresh time.
    shard.keys.sweep(clock_.now_us() / 1000, sweep_per_call);
    return reply;
}

Reply EmbeddedEngine::call(const std::vector<std::string>& argv) {
    // A command with no key position, or with too few arguments to reach it, runs on shard 0.
    const KeyPositions positions = argv.empty() ? KeyPositions{} : key_positions(argv[0]);
    const std::size_t shard_index =
        positions.first != 0 && positions.first < argv.size()
            ? ScriptRunner::shard_of(argv[positions.first], shards_.size())
            : 0;
    Shard& shard = *shards_[shard_index];
    const std::lock_guard<std::mutex> lock(shard.mutex);
    CommandContext context{shard.keys, clock_.now_us() / 1000, clock_};
    return run_command(context, argv);
}

void EmbeddedEngine::flush_keys() {
    // Shards are cleared one at a time, so a concurrent call may see some shards cleared and
    // others not.
    for (auto& shard : shards_) {
        const std::lock_guard<std::mutex> lock(shard->mutex);
        shard->keys.clear();
    }
}

std::size_t EmbeddedEngine::key_count() const {
    std::size_t count = 0;
    // Each shard is locked in turn, so the sum is not one instant's snapshot.
    for (const auto& shard : shards_) {
        const std::lock_guard<std::mutex> lock(shard->mutex);
        count += shard->keys.size();
    }
    return count;
}

}  // namespace vorn
