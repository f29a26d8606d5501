/*
 * Checks that vorn::format_command writes every command in the same bytes as hiredis's
 * redisFormatCommandArgv, and that a command of no arguments becomes an empty array.
 */
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include "client/command_text.h"

namespace {

std::string formatted_by_hiredis(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    char* formatted = nullptr;
    // Lengths are passed explicitly, so embedded NUL bytes count. The returned length sizes the
    // string for the same reason.
    const long long length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()),
                                                    argv.data(), lengths.data());
    std::string text(formatted, static_cast<std::size_t>(length));
    redisFreeCommand(formatted);
    return text;
}

// The server must read exactly what hiredis would have sent: empty
// arguments, bytes RESP uses itself (CR, LF, '$', NUL), and lengths whose
// decimal form changes width.
TEST(CommandText, FormatsEveryArgumentAsHiredisDoes) {
    // The lengths 9/10 and 99/100 cross a digit boundary in the '$' header. The 10-byte SET value
    // holds CR, LF, '$' and NUL, and 12 arguments give a two-digit array count.
    const std::vector<std::vector<std::string>> commands = {
        {"PING"},
        {"EVALSHA", std::string(40, 'f'), "1", "rl:key", "-9223372036854775808", "0", ""},
        {"SET", std::string("a\r\n$3\r\n\0b", 10), ""},
        {"SET", std::string(9, 'x'), std::string(10, 'y'), std::string(99, 'z'),
         std::string(100, 'w'), std::string(100000, 'v')},
        std::vector<std::string>(12, "arg"),
    };
    for (const std::vector<std::string>& command : commands) {
        EXPECT_EQ(vorn::format_command(command), formatted_by_hiredis(command))
            << command.size() << " arguments, the first " << command.front();
    }
}

TEST(CommandText, ACommandOfNoArgumentsIsAnEmptyArray) {
    EXPECT_EQ(vorn::format_command(std::vector<std::string>{}), "*0\r\n");
}

}  // namespace
