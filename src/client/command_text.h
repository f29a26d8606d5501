// A command in the RESP form a server reads: "*<count>\r\n" and, for each
// argument, "$<length>\r\n<bytes>\r\n". Both clients format their commands
// here, in one allocation: hiredis's own formatter grows its buffer piece by
// piece and prints each number through a format string, several times the
// work. Throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorn {

std::string format_command(int argc, const char* const* argv, const std::size_t* lengths);
std::string format_command(const std::vector<std::string>& args);

}  // namespace vorn
