// Numbers as Redis reads and writes them in commands: strict integers, scores
// (strtod, never NaN) and score ranges with their exclusive '(' form, and the
// text of a double ("%.17g", "inf", "-inf"). Pure functions; never throw.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// A decimal integer in range with no spaces, no '+' and no leading zeros.
bool parse_integer(std::string_view text, long long& value);

// A score: any number strtod reads whole, infinities included, never NaN.
bool parse_score(std::string_view text, double& value);

struct ScoreBound {
    double value = 0;
    bool exclusive = false;
};

// One end of a score range: a score, or '(' and a score.
bool parse_score_bound(std::string_view text, ScoreBound& bound);

// How Redis writes a score in a reply, and a Lua number in a command's arguments.
std::string double_text(double value);

}  // namespace vorn
