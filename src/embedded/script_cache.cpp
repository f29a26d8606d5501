/*
 * Maps lowercase SHA-1 hex digests to shared, immutable script texts under one mutex. find hands
 * out a shared_ptr, so a text stays alive for its caller even if flush clears the map meanwhile.
 */
#include "embedded/script_cache.h"

#include <algorithm>
#include <cctype>

#include "hash/sha1.h"

namespace vorn {

std::string ScriptCache::add(const std::string& text) {
    std::string sha = sha1_hex(text);
    add(sha, text);
    return sha;
}

void ScriptCache::add(const std::string& sha, const std::string& text) {
    // The copy is made before taking the lock. try_emplace keeps the first text stored under a
    // digest and never replaces it.
    auto kept = std::make_shared<const std::string>(text);
    const std::lock_guard<std::mutex> lock(mutex_);
    texts_.try_emplace(sha, std::move(kept));
}

std::shared_ptr<const std::string> ScriptCache::find(const std::string& sha) const {
    std::string lower = sha;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = texts_.find(lower);
    return found == texts_.end() ? nullptr : found->second;
}

void ScriptCache::flush() {
    const std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace vorn
