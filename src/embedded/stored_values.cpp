/*
 * Two stored value kinds. A hash keeps its fields in a vector in first-set order and looks them up
 * by linear scan. A sorted set keeps two views that must agree: a map from member to score, and an
 * ordered set of (score, member) pairs. put and remove change both views, and range walks start at
 * first_at_least and run while at_most holds.
 */
#include "embedded/stored_values.h"

#include <limits>

namespace vorn {

const std::string* StoredHash::get(std::string_view field) const {
    for (const auto& [name, value] : fields_) {
        if (name == field) {
            return &value;
        }
    }
    return nullptr;
}

bool StoredHash::set(std::string_view field, std::string_view value) {
    for (auto& [name, stored] : fields_) {
        if (name == field) {
            // An existing field keeps its place, so fields() stays in first-set order.
            stored.assign(value);
            return false;
        }
    }
    fields_.emplace_back(std::string(field), std::string(value));
    return true;
}

const double* StoredSortedSet::score(const std::string& member) const {
    const auto found = scores_.find(member);
    return found == scores_.end() ? nullptr : &found->second;
}

bool StoredSortedSet::put(const std::string& member, double score) {
    const auto [found, added] = scores_.try_emplace(member, score);
    if (!added) {
        // With an unchanged score there is nothing to move in the ordered view.
        if (found->second == score) {
            return false;
        }
        // The old pair must leave before the new one goes in, or the member would be listed twice.
        ordered_.erase({found->second, member});
        found->second = score;
    }
    ordered_.emplace(score, member);
    return added;
}

bool StoredSortedSet::remove(const std::string& member) {
    const auto found = scores_.find(member);
    if (found == scores_.end()) {
        return false;
    }
    ordered_.erase({found->second, member});
    scores_.erase(found);
    return true;
}

StoredSortedSet::Ordered::const_iterator StoredSortedSet::first_at_least(
    const ScoreBound& low) const {
    // The empty member sorts first among equal scores.
    auto at = ordered_.lower_bound({low.value, std::string()});
    while (low.exclusive && at != ordered_.end() && at->first == low.value) {
        ++at;
    }
    return at;
}

bool StoredSortedSet::at_most(const Ordered::value_type& entry, const ScoreBound& high) const {
    return high.exclusive ? entry.first < high.value : entry.first <= high.value;
}

}  // namespace vorn
