// Reply: one reply of the embedded engine, shaped as a Redis (RESP2) reply:
// a status, an error, an integer, a bulk string, a nil or an array of
// replies. A plain value; not shared between threads while it changes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn {

struct Reply {
    enum class Type { status, error, integer, bulk, nil, array };

    Type type = Type::nil;
    long long integer = 0;
    // The status's, the error's or the bulk string's text.
    std::string text;
    std::vector<Reply> elements;

    static Reply status(std::string text) { return {Type::status, 0, std::move(text), {}}; }
    static Reply error(std::string text) { return {Type::error, 0, std::move(text), {}}; }
    static Reply number(long long value) { return {Type::integer, value, {}, {}}; }
    static Reply bulk(std::string text) { return {Type::bulk, 0, std::move(text), {}}; }
    static Reply nil() { return {}; }
    static Reply array(std::vector<Reply> elements) {
        return {Type::array, 0, {}, std::move(elements)};
    }

    bool is_error() const { return type == Type::error; }
};

// The error replies the commands share, in Redis's words.
namespace replies {
inline const char* const wrong_type =
    "WRONGTYPE Operation against a key holding the wrong kind of value";
inline const char* const not_integer = "ERR value is not an integer or out of range";
inline const char* const not_float = "ERR value is not a valid float";
inline const char* const range_not_float = "ERR min or max is not a float";
inline const char* const syntax = "ERR syntax error";
}  // namespace replies

}  // namespace vorn
