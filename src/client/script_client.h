// ScriptClient: what every blocking client offers to run the package's Lua
// scripts, whatever serves them (one server, a cluster, the primary that
// Sentinel names, the in-process engine): cache a script, run it by digest,
// run it with hashed, prefixed keys, and close. A call is a ScriptCall;
// ScriptResult is the shape of its answer.
#pragma once

#include <string>
#include <vector>

#include "client/pinned.h"
#include "client/script_call.h"

namespace vorn {

using ScriptResult = std::vector<long long>;

class ScriptClient : private Pinned {
public:
    virtual ~ScriptClient() = default;

    // Caches a script; returns the digest that it is run by.
    virtual std::string load_script(const std::string& script_content) = 0;

    // Runs a cached script by digest with the call's keys as they are; a
    // script that is not cached fails with the text "NOSCRIPT".
    virtual ScriptResult eval_sha(const ScriptCall& call) = 0;

    // Runs a script with hashed, prefixed keys, loading it once from its text
    // when it is not cached.
    virtual ScriptResult eval_script(const ScriptCall& call) = 0;

    // Refuses every later call.
    virtual void close() noexcept = 0;

protected:
    ScriptClient() = default;
};

}  // namespace vorn
