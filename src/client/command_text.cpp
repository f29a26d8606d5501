/*
 * Builds a RESP command by first summing the exact length of every header and argument, then
 * writing into one string of exactly that size. Nothing is grown and no byte is left over.
 */
#include "client/command_text.h"

#include <charconv>
#include <cstring>

namespace vorn {

namespace {

// Room for any std::size_t in decimal.
constexpr std::size_t max_decimal_length = 20;

// The number of decimal digits, at least 1, so that 0 gives one digit.
std::size_t decimal_length(std::size_t value) {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) {
        ++digits;
    }
    return digits;
}

// Writes "<marker><value>\r\n" at out; returns the end of what it wrote.
char* write_header(char* out, char marker, std::size_t value) {
    *out++ = marker;
    out = std::to_chars(out, out + max_decimal_length, value).ptr;
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

}  // namespace

std::string format_command(int argc, const char* const* argv, const std::size_t* lengths) {
    const auto count = static_cast<std::size_t>(argc);
    // Example for GET k: the count header *2 with its CRLF is 4 bytes, $3 CRLF GET CRLF is 9 and
    // $1 CRLF k CRLF is 7, which makes 20 in all, the size of the string made below.
    std::size_t total = 1 + decimal_length(count) + 2;
    for (std::size_t index = 0; index < count; ++index) {
        total += 1 + decimal_length(lengths[index]) + 2 + lengths[index] + 2;
    }
    std::string text(total, '\0');
    char* out = write_header(text.data(), '*', count);
    for (std::size_t index = 0; index < count; ++index) {
        out = write_header(out, '$', lengths[index]);
        // An empty argument writes only its $0 header and the closing CRLF.
        if (lengths[index] > 0) {
            std::memcpy(out, argv[index], lengths[index]);
            out += lengths[index];
        }
        *out++ = '\r';
        *out++ = '\n';
    }
    return text;
}

std::string format_command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (const std::string& arg : args) {
        // These are pointers into args, used only within this call while args is alive.
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    return format_command(static_cast<int>(args.size()), argv.data(), lengths.data());
}

}  // namespace vorn
