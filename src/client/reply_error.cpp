/*
 * Turns the text of a server error reply into a ReplyError by matching its first word, exactly and
 * case-sensitively, against a fixed table of codes. For MOVED and ASK it then reads the slot and
 * address that follow. A redirection that cannot be read is demoted to `other`, with the slot,
 * host and port put back to their defaults.
 */
#include "client/reply_error.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace vorn {

namespace {

// Valid slots are 0 through 16383; any other slot makes the redirection unreadable.
constexpr int slot_count = 16384;

constexpr std::array<std::pair<std::string_view, ErrorCode>, 11> codes{{
    {"NOSCRIPT", ErrorCode::noscript},
    {"MOVED", ErrorCode::moved},
    {"ASK", ErrorCode::ask},
    {"TRYAGAIN", ErrorCode::try_again},
    {"CLUSTERDOWN", ErrorCode::cluster_down},
    {"NOAUTH", ErrorCode::no_auth},
    {"WRONGPASS", ErrorCode::wrong_pass},
    {"LOADING", ErrorCode::loading},
    {"BUSY", ErrorCode::busy},
    {"READONLY", ErrorCode::read_only},
    {"WRONGTYPE", ErrorCode::wrong_type},
}};

// Succeeds only when the whole text is one decimal number in int range; "12x", "", " 12", "+12"
// and overflowing values all fail.
bool parse_int(std::string_view text, int& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "<slot> <host>:<port>"; the host may be empty, or an IPv6 address with
// colons of its own, so the port follows the last colon.
bool parse_redirection(std::string_view rest, ReplyError& error) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos || !parse_int(rest.substr(0, space), error.slot) ||
        error.slot < 0 || error.slot >= slot_count) {
        return false;
    }
    const std::string_view where = rest.substr(space + 1);
    // For "3999 ::1:6381" the last colon gives host "::1" and port 6381; for "3999 :6380" the host
    // is empty.
    const std::size_t colon = where.rfind(':');
    if (colon == std::string_view::npos || !parse_int(where.substr(colon + 1), error.port) ||
        error.port < 1 || error.port > 65535) {
        return false;
    }
    error.host = std::string(where.substr(0, colon));
    return true;
}

}  // namespace

ReplyError parse_reply_error(std::string_view text) {
    ReplyError error;
    error.text = std::string(text);
    error.code = ErrorCode::other;
    // With no space, find returns npos and the whole text is the word: "NOSCRIPT No matching
    // script" gives "NOSCRIPT", and "LOADING" alone gives "LOADING".
    const std::string_view first_word = text.substr(0, text.find(' '));
    for (const auto& [word, code] : codes) {
        if (first_word == word) {
            error.code = code;
            break;
        }
    }
    if (error.code == ErrorCode::moved || error.code == ErrorCode::ask) {
        // The min covers a bare "MOVED" with no space: rest is then empty and the parse fails.
        const std::string_view rest = text.substr(std::min(first_word.size() + 1, text.size()));
        if (!parse_redirection(rest, error)) {
            // parse_redirection may already have written the slot or port before it failed, so all
            // three fields are reset.
            error.code = ErrorCode::other;
            error.slot = -1;
            error.host.clear();
            error.port = 0;
        }
    }
    return error;
}

}  // namespace vorn
