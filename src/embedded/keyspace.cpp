/*
 * Keeps the shard's keys in one unordered map and drops expired ones lazily in find and in sweeps
 * that resume from a cursor over bucket indices. When the map is full, add first sweeps up to 64
 * buckets and, if still full, evicts one sampled unprotected key. add then emplaces, which leaves
 * an existing key untouched, so callers check with find first.
 */
#include "embedded/keyspace.h"

#include <algorithm>
#include <utility>

namespace vorn {

namespace {

// How many keys are compared when one has to make room, as Redis samples
// keys for eviction rather than ordering them all.
constexpr int eviction_samples = 5;
// How far a full shard sweeps for expired keys before displacing a live one.
constexpr std::size_t full_sweep_buckets = 64;

}  // namespace

Keyspace::Keyspace(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

StoredKey* Keyspace::find(const std::string& key, long long now_ms) {
    const auto found = keys_.find(key);
    if (found == keys_.end()) {
        return nullptr;
    }
    if (is_expired(found->second, now_ms)) {
        keys_.erase(found);
        return nullptr;
    }
    return &found->second;
}

StoredKey& Keyspace::add(const std::string& key, StoredKey value, long long now_ms) {
    if (keys_.size() >= capacity_) {
        make_room(now_ms);
    }
    return keys_.emplace(key, std::move(value)).first->second;
}

bool Keyspace::erase(const std::string& key) { return keys_.erase(key) > 0; }

void Keyspace::sweep(long long now_ms, std::size_t buckets) {
    const std::size_t bucket_count = keys_.bucket_count();
    if (keys_.empty() || bucket_count == 0) {
        return;
    }
    std::vector<std::string> expired;
    for (std::size_t visited = 0; visited < std::min(buckets, bucket_count); ++visited) {
        // The cursor carries across calls, so successive sweeps move on through the buckets,
        // wrapping modulo bucket_count.
        const std::size_t bucket = sweep_cursor_++ % bucket_count;
        for (auto entry = keys_.begin(bucket); entry != keys_.end(bucket); ++entry) {
            if (is_expired(entry->second, now_ms)) {
                // Erased only after the walk, since erasing during it would invalidate the bucket
                // iterator.
                expired.push_back(entry->first);
            }
        }
    }
    for (const std::string& key : expired) {
        keys_.erase(key);
    }
}

void Keyspace::make_room(long long now_ms) {
    sweep(now_ms, full_sweep_buckets);
    if (keys_.size() < capacity_) {
        return;
    }
    // The sampled key that expires soonest; one without an expiry only when
    // no sampled key has one.
    const std::string* victim = nullptr;
    long long victim_expiry = 0;
    const std::size_t bucket_count = keys_.bucket_count();
    // Sampling starts at a random bucket and walks forward; every unprotected key in a visited
    // bucket counts, so more than 5 keys may be compared.
    std::size_t bucket = random_() % bucket_count;
    int sampled = 0;
    for (std::size_t visited = 0; visited < bucket_count && sampled < eviction_samples;
         ++visited, bucket = (bucket + 1) % bucket_count) {
        for (auto entry = keys_.begin(bucket); entry != keys_.end(bucket); ++entry) {
            if (is_protected(entry->first)) {
                continue;
            }
            ++sampled;
            const long long expiry = entry->second.expires_at_ms;
            // e.g. sampled expiries -1, 900, 400: -1 is taken first, 900 replaces it, then 400
            // replaces that; a later -1 never replaces a victim.
            const bool sooner = expiry >= 0 && (victim_expiry < 0 || expiry < victim_expiry);
            if (victim == nullptr || sooner) {
                victim = &entry->first;
                victim_expiry = expiry;
            }
        }
    }
    // If no unprotected key is found, nothing is evicted and add still inserts, going past
    // capacity.
    if (victim != nullptr) {
        const std::string doomed = *victim;
        keys_.erase(doomed);
    }
}

bool Keyspace::is_protected(const std::string& key) const {
    return protected_ != nullptr &&
           std::find(protected_->begin(), protected_->end(), key) != protected_->end();
}

}  // namespace vorn
