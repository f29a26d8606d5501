// ScriptCall: one call of a Lua script, as every client's eval_sha and
// eval_script take it: the digest it runs by, its keys and arguments, and for
// eval_script the script's text (loaded when the server lacks it) and the
// prefix of its hashed keys. It refers to the caller's strings and vectors
// instead of copying them (a binding's views of Python's own strings): a
// call is made per request and only reads them while it runs, so they must
// outlive the call (a ScriptCall made in the call's own argument list from
// named values always does).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

using ScriptKeys = std::vector<std::string>;
using ScriptArgs = std::vector<long long>;

struct ScriptCall {
    std::string_view sha;
    const ScriptKeys& keys;
    const ScriptArgs& args;
    // Read by eval_script only: eval_sha runs the keys as they are.
    std::string_view text = {};
    std::string_view key_prefix = {};
};

}  // namespace vorn
