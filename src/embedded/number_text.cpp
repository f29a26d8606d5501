#include "embedded/number_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vorn {

bool parse_integer(std::string_view text, long long& value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    if (text == "0") {
        value = 0;
        return true;
    }
    std::size_t at = 0;
    const bool negative = text[0] == '-';
    if (negative) {
        at = 1;
    }
    if (at >= text.size() || text[at] < '1' || text[at] > '9') {
        return false;
    }
    // Accumulated as a negative number: its range holds the most negative value.
    long long result = 0;
    for (; at < text.size(); ++at) {
        const char digit = text[at];
        if (digit < '0' || digit > '9') {
            return false;
        }
        if (result < (std::numeric_limits<long long>::min() + (digit - '0')) / 10) {
            return false;
        }
        result = result * 10 - (digit - '0');
    }
    if (!negative) {
        if (result == std::numeric_limits<long long>::min()) {
            return false;
        }
        result = -result;
    }
    value = result;
    return true;
}

namespace {

bool parse_double(std::string_view text, double& value, bool refuse_overflow) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // strtod needs the terminating NUL that a view lacks.
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || std::isnan(parsed)) {
        return false;
    }
    // A score written too large or too small to hold is refused; a range's
    // end takes it as the infinity or zero it rounds to.
    if (refuse_overflow && errno == ERANGE && (std::isinf(parsed) || parsed == 0)) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

bool parse_score(std::string_view text, double& value) { return parse_double(text, value, true); }

bool parse_score_bound(std::string_view text, ScoreBound& bound) {
    bound.exclusive = !text.empty() && text[0] == '(';
    if (bound.exclusive) {
        text.remove_prefix(1);
    }
    return parse_double(text, bound.value, false);
}

std::string double_text(double value) {
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof(buffer), "%.17g", value);
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace vorn
