// The values a key holds: a hash (fields in the order they were first set,
// as Redis keeps a small hash) and a sorted set (members ordered by score,
// then by member). Plain values; the keyspace's lock guards them.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "embedded/number_text.h"

namespace vorn {

class StoredHash {
public:
    // nullptr when the field is absent.
    const std::string* get(std::string_view field) const;
    // True when the field is new.
    bool set(std::string_view field, std::string_view value);
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    // A check keeps a handful of fields: a scan beats a hash table.
    std::vector<std::pair<std::string, std::string>> fields_;
};

class StoredSortedSet {
public:
    using Ordered = std::set<std::pair<double, std::string>>;

    // The member's score, or nullptr.
    const double* score(const std::string& member) const;
    // Sets the score; true when the member is new.
    bool put(const std::string& member, double score);
    bool remove(const std::string& member);
    std::size_t size() const { return scores_.size(); }
    bool empty() const { return scores_.empty(); }
    const Ordered& ordered() const { return ordered_; }

    // The members within [low, high], lowest score first.
    Ordered::const_iterator first_at_least(const ScoreBound& low) const;
    bool at_most(const Ordered::value_type& entry, const ScoreBound& high) const;

private:
    std::unordered_map<std::string, double> scores_;
    Ordered ordered_;
};

}  // namespace vorn
