// Keyspace: one shard of the embedded engine's keys, each a hash or a sorted
// set with an optional expiry in milliseconds. An expired key is dropped when
// it is next looked up, and by sweep(), which visits a bounded part of the
// shard per call. At its capacity a new key first displaces expired keys,
// then the key nearest its expiry among a few sampled (keys without an expiry
// last), never one of the protected keys of the script running. Not
// thread-safe: the engine's shard lock guards it. Throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "embedded/stored_values.h"

namespace vorn {

struct StoredKey {
    std::variant<StoredHash, StoredSortedSet> value;
    // Milliseconds since 1970; -1: none.
    long long expires_at_ms = -1;
};

class Keyspace {
public:
    explicit Keyspace(std::size_t capacity);

    Keyspace(const Keyspace&) = delete;
    Keyspace& operator=(const Keyspace&) = delete;

    // The live key, or nullptr; an expired one is dropped on the way.
    StoredKey* find(const std::string& key, long long now_ms);
    // Adds an absent key (find() said so) holding an empty value.
    StoredKey& add(const std::string& key, StoredKey value, long long now_ms);
    bool erase(const std::string& key);
    void clear() { keys_.clear(); }
    // Drops expired keys among those of the next `buckets` buckets.
    void sweep(long long now_ms, std::size_t buckets);
    std::size_t size() const { return keys_.size(); }
    std::size_t capacity() const { return capacity_; }
    // Keys that a new key never displaces (the running script's); nullptr: none.
    void protect(const std::vector<std::string>* keys) { protected_ = keys; }

private:
    void make_room(long long now_ms);
    bool is_protected(const std::string& key) const;

    std::unordered_map<std::string, StoredKey> keys_;
    std::size_t capacity_;
    std::size_t sweep_cursor_ = 0;
    std::minstd_rand random_;
    const std::vector<std::string>* protected_ = nullptr;
};

inline bool is_expired(const StoredKey& key, long long now_ms) {
    return key.expires_at_ms >= 0 && now_ms > key.expires_at_ms;
}

}  // namespace vorn
