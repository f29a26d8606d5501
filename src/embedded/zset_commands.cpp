// The sorted set commands. A set left without members is deleted, as Redis does.
#include <algorithm>
#include <cctype>
#include <iterator>

#include "embedded/commands.h"
#include "embedded/number_text.h"

namespace vorn {

namespace {

// Compares text against an uppercase word without regard to case, and requires the whole text to
// match: "withScores" matches "WITHSCORES", while "WITH" does not.
bool same_word(const std::string& text, const char* word) {
    std::size_t at = 0;
    for (; word[at] != '\0'; ++at) {
        if (at >= text.size() ||
            std::toupper(static_cast<unsigned char>(text[at])) != word[at]) {
            return false;
        }
    }
    return at == text.size();
}

void add_member(std::vector<Reply>& items, const StoredSortedSet::Ordered::value_type& entry,
                bool with_scores) {
    // The member comes first, then its score as text when WITHSCORES was given.
    items.push_back(Reply::bulk(entry.second));
    if (with_scores) {
        items.push_back(Reply::bulk(double_text(entry.first)));
    }
}

void drop_if_empty(CommandContext& context, const std::string& key, const StoredSortedSet& set) {
    if (set.empty()) {
        context.keys.erase(key);
    }
}

// ZRANGEBYSCORE and ZREVRANGEBYSCORE: the range, then [WITHSCORES] [LIMIT offset count].
// The ZREMRANGEBY* commands: removes the members that `select` lists from the
// set at key, after the walk that found them (a removal would end its
// iterators), and answers how many went.
template <typename Select>
Reply remove_selected(CommandContext& context, const std::string& key, Select&& select) {
    bool wrong_type = false;
    StoredSortedSet* set = find_value<StoredSortedSet>(context, key, wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    if (set == nullptr) {
        return Reply::number(0);
    }
    // Each name comes from the set itself, so the count returned equals the number of members
    // removed.
    const std::vector<std::string> doomed = select(*set);
    for (const std::string& member : doomed) {
        set->remove(member);
    }
    drop_if_empty(context, key, *set);
    return Reply::number(static_cast<long long>(doomed.size()));
}

Reply range_by_score(CommandContext& context, const CommandArgs& argv, bool reverse) {
    // ZREVRANGEBYSCORE takes max before min, so the argument positions swap.
    ScoreBound low, high;
    if (!parse_score_bound(argv[reverse ? 3 : 2], low) ||
        !parse_score_bound(argv[reverse ? 2 : 3], high)) {
        return Reply::error(replies::range_not_float);
    }
    bool with_scores = false;
    long long offset = 0, count = -1;
    // Options begin after key, min and max. A LIMIT without two more arguments falls through to
    // the syntax error.
    for (std::size_t at = 4; at < argv.size(); ++at) {
        if (same_word(argv[at], "WITHSCORES")) {
            with_scores = true;
        } else if (same_word(argv[at], "LIMIT") && at + 2 < argv.size()) {
            // A negative count means no limit. Both numbers are checked before the key's type.
            if (!parse_integer(argv[at + 1], offset) || !parse_integer(argv[at + 2], count)) {
                return Reply::error(replies::not_integer);
            }
            at += 2;
        } else {
            return Reply::error(replies::syntax);
        }
    }
    bool wrong_type = false;
    const StoredSortedSet* set = find_value<StoredSortedSet>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    std::vector<Reply> items;
    // A negative offset gives an empty array rather than an error.
    if (set == nullptr || offset < 0) {
        return Reply::array(std::move(items));
    }
    // The range is gathered in ascending order, and then reversed for the descending command
    // before offset and count apply.
    std::vector<const StoredSortedSet::Ordered::value_type*> in_range;
    for (auto at = set->first_at_least(low); at != set->ordered().end() && set->at_most(*at, high);
         ++at) {
        in_range.push_back(&*at);
    }
    if (reverse) {
        std::reverse(in_range.begin(), in_range.end());
    }
    // For scores 1 to 5, "ZREVRANGEBYSCORE k 5 1 LIMIT 1 2" reverses to 5,4,3,2,1, skips one entry
    // and gives 4 and 3. A count of 0 gives nothing, since count-- > 0 fails at once.
    for (std::size_t at = static_cast<std::size_t>(offset);
         at < in_range.size() && (count < 0 || count-- > 0); ++at) {
        add_member(items, *in_range[at], with_scores);
    }
    return Reply::array(std::move(items));
}

}  // namespace

// ZADD key [NX | XX] [GT | LT] [CH] score member [score member ...]
Reply command_zadd(CommandContext& context, const CommandArgs& argv) {
    bool nx = false, xx = false, gt = false, lt = false, ch = false, incr = false;
    std::size_t at = 2;
    // Flags are read until the first word that is not one, which should be the first score.
    for (; at < argv.size(); ++at) {
        const std::string& word = argv[at];
        if (same_word(word, "NX")) nx = true;
        else if (same_word(word, "XX")) xx = true;
        else if (same_word(word, "GT")) gt = true;
        else if (same_word(word, "LT")) lt = true;
        else if (same_word(word, "CH")) ch = true;
        else if (same_word(word, "INCR")) incr = true;
        else break;
    }
    const std::size_t pairs_at = at;
    // For "ZADD k NX 1 a 2 b", pairs_at is 3 and four arguments remain. An odd number of arguments
    // left, or none, is a syntax error.
    if ((argv.size() - pairs_at) % 2 != 0 || pairs_at == argv.size()) {
        return Reply::error(replies::syntax);
    }
    if (nx && xx) {
        return Reply::error("ERR XX and NX options at the same time are not compatible");
    }
    if ((gt && nx) || (lt && nx) || (gt && lt)) {
        return Reply::error("ERR GT, LT, and/or NX options at the same time are not compatible");
    }
    if (incr) {
        return Reply::error(argv.size() - pairs_at > 2
                                ? "ERR INCR option supports a single increment-element pair"
                                : "ERR INCR is not supported by the embedded engine");
    }
    // All scores are parsed before anything changes, so one bad score leaves the set as it was.
    std::vector<double> scores;
    for (std::size_t pair = pairs_at; pair < argv.size(); pair += 2) {
        double score = 0;
        if (!parse_score(argv[pair], score)) {
            return Reply::error(replies::not_float);
        }
        scores.push_back(score);
    }
    bool wrong_type = false;
    // With XX no new key is made, so a missing key leaves set null, the loop never runs and the
    // reply is 0.
    StoredSortedSet* set = xx ? find_value<StoredSortedSet>(context, argv[1], wrong_type)
                              : value_for_write<StoredSortedSet>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    long long added = 0, changed = 0;
    for (std::size_t pair = pairs_at, index = 0; set != nullptr && pair < argv.size();
         pair += 2, ++index) {
        const std::string& member = argv[pair + 1];
        const double* current = set->score(member);
        if ((current != nullptr && nx) || (current == nullptr && xx)) {
            continue;
        }
        // GT and LT only compare against an existing score: a new member is still added.
        if (current != nullptr && ((gt && scores[index] <= *current) ||
                                   (lt && scores[index] >= *current))) {
            continue;
        }
        // This is worked out before put changes the score. With a=1 stored, "ZADD k CH 1 a 2 b"
        // adds b and counts 1 change, and "ZADD k CH 3 a" adds none and counts 1.
        const bool differs = current == nullptr || *current != scores[index];
        added += set->put(member, scores[index]) ? 1 : 0;
        changed += differs ? 1 : 0;
    }
    // A key whose set ends the loop with no members is erased.
    if (set != nullptr) {
        drop_if_empty(context, argv[1], *set);
    }
    return Reply::number(ch ? changed : added);
}

Reply command_zcard(CommandContext& context, const CommandArgs& argv) {
    bool wrong_type = false;
    const StoredSortedSet* set = find_value<StoredSortedSet>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    return Reply::number(set == nullptr ? 0 : static_cast<long long>(set->size()));
}

Reply command_zcount(CommandContext& context, const CommandArgs& argv) {
    ScoreBound low, high;
    if (!parse_score_bound(argv[2], low) || !parse_score_bound(argv[3], high)) {
        return Reply::error(replies::range_not_float);
    }
    bool wrong_type = false;
    const StoredSortedSet* set = find_value<StoredSortedSet>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    // Counts by walking the range, so the cost grows with the number of members inside it.
    long long count = 0;
    if (set != nullptr) {
        for (auto at = set->first_at_least(low);
             at != set->ordered().end() && set->at_most(*at, high); ++at) {
            ++count;
        }
    }
    return Reply::number(count);
}

// ZRANGE key start stop [WITHSCORES], by rank, negative ranks from the end.
Reply command_zrange(CommandContext& context, const CommandArgs& argv) {
    long long start = 0, stop = 0;
    if (!parse_integer(argv[2], start) || !parse_integer(argv[3], stop)) {
        return Reply::error(replies::not_integer);
    }
    bool with_scores = false;
    for (std::size_t at = 4; at < argv.size(); ++at) {
        if (!same_word(argv[at], "WITHSCORES")) {
            return Reply::error(replies::syntax);
        }
        with_scores = true;
    }
    bool wrong_type = false;
    const StoredSortedSet* set = find_value<StoredSortedSet>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    std::vector<Reply> items;
    if (set == nullptr) {
        return Reply::array(std::move(items));
    }
    const long long size = static_cast<long long>(set->size());
    // For a size of 5, a start of -2 becomes 3 and a stop of -1 becomes 4. A stop past the end is
    // clamped to 4, and a start below -5 is clamped to 0.
    start = start < 0 ? std::max(start + size, 0LL) : start;
    stop = stop < 0 ? stop + size : std::min(stop, size - 1);
    // A negative stop still below 0 after adding size, such as -10 with size 5 giving -5, always
    // ends here with an empty array.
    if (start > stop || start >= size) {
        return Reply::array(std::move(items));
    }
    // From whichever end is nearer: a script often asks for the last member.
    if (start >= size / 2) {
        auto at = set->ordered().end();
        // For a size of 5 and a start of 3, stepping back 2 entries from end reaches rank 3.
        std::advance(at, -(size - start));
        for (long long rank = start; rank <= stop; ++rank, ++at) {
            add_member(items, *at, with_scores);
        }
    } else {
        auto at = std::next(set->ordered().begin(), start);
        for (long long rank = start; rank <= stop; ++rank, ++at) {
            add_member(items, *at, with_scores);
        }
    }
    return Reply::array(std::move(items));
}

Reply command_zremrangebyrank(CommandContext& context, const CommandArgs& argv) {
    long long start = 0, stop = 0;
    if (!parse_integer(argv[2], start) || !parse_integer(argv[3], stop)) {
        return Reply::error(replies::not_integer);
    }
    // The lambda is mutable so it can normalise its own copies of start and stop against the size
    // of the set it is given.
    return remove_selected(context, argv[1], [start, stop](const StoredSortedSet& set) mutable {
        const long long size = static_cast<long long>(set.size());
        start = start < 0 ? std::max(start + size, 0LL) : start;
        stop = stop < 0 ? stop + size : std::min(stop, size - 1);
        std::vector<std::string> doomed;
        // This follows the same normalisation as ZRANGE, and an empty range removes nothing.
        if (start > stop || start >= size) {
            return doomed;
        }
        auto at = std::next(set.ordered().begin(), start);
        for (long long rank = start; rank <= stop; ++rank, ++at) {
            doomed.push_back(at->second);
        }
        return doomed;
    });
}

Reply command_zrangebyscore(CommandContext& context, const CommandArgs& argv) {
    return range_by_score(context, argv, false);
}

Reply command_zrevrangebyscore(CommandContext& context, const CommandArgs& argv) {
    return range_by_score(context, argv, true);
}

Reply command_zrem(CommandContext& context, const CommandArgs& argv) {
    bool wrong_type = false;
    StoredSortedSet* set = find_value<StoredSortedSet>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    long long removed = 0;
    // A member named twice is counted once, because the second remove finds nothing: "ZREM k a a"
    // replies 1.
    for (std::size_t at = 2; set != nullptr && at < argv.size(); ++at) {
        removed += set->remove(argv[at]) ? 1 : 0;
    }
    if (set != nullptr) {
        drop_if_empty(context, argv[1], *set);
    }
    return Reply::number(removed);
}

Reply command_zremrangebyscore(CommandContext& context, const CommandArgs& argv) {
    ScoreBound low, high;
    if (!parse_score_bound(argv[2], low) || !parse_score_bound(argv[3], high)) {
        return Reply::error(replies::range_not_float);
    }
    // The bounds are captured by reference, which holds because remove_selected calls the lambda
    // before returning.
    return remove_selected(context, argv[1], [&low, &high](const StoredSortedSet& set) {
        std::vector<std::string> doomed;
        for (auto at = set.first_at_least(low); at != set.ordered().end() && set.at_most(*at, high);
             ++at) {
            doomed.push_back(at->second);
        }
        return doomed;
    });
}

Reply command_zscore(CommandContext& context, const CommandArgs& argv) {
    bool wrong_type = false;
    const StoredSortedSet* set = find_value<StoredSortedSet>(context, argv[1], wrong_type);
    if (wrong_type) {
        return Reply::error(replies::wrong_type);
    }
    const double* score = set == nullptr ? nullptr : set->score(argv[2]);
    // A missing key and a missing member both give nil. A score is written with double_text, so
    // 1.5 gives "1.5" and an infinite score gives "inf".
    return score == nullptr ? Reply::nil() : Reply::bulk(double_text(*score));
}

}  // namespace vorn
