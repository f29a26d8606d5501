// ScriptCache: the scripts the engine knows, by the SHA-1 digest of their
// text (lowercase hex), as SCRIPT LOAD keeps them. Thread-safe; a generation
// number that SCRIPT FLUSH moves on tells the shards to forget what they
// compiled. Throws only std::bad_alloc.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hash/sha1.h"

namespace vorn {

class ScriptCache {
public:
    // Keeps the text; returns its digest.
    std::string add(const std::string& text);
    void add(const std::string& sha, const std::string& text);
    // The text of a digest (any case), or nullptr.
    std::shared_ptr<const std::string> find(const std::string& sha) const;
    void flush();
    // For ForkGuard only.
    std::mutex& mutex() { return mutex_; }
    unsigned long generation() const { return generation_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> texts_;
    std::atomic<unsigned long> generation_{0};
};

}  // namespace vorn
