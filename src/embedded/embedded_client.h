// EmbeddedClient: the methods and results of RedisClient on an in-process
// EmbeddedEngine: ping, load_script, eval_sha, eval_script (keys hashed and
// prefixed as the Redis clients do, a lost script loaded again from its
// text) and close. Owns its engine. Thread-safe. Failures are CommandFailure
// of kind reply with RedisClient's texts ("NOSCRIPT", "Lua error: <text>"),
// or std::runtime_error "Client is shutting down" after close().
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "client/script_client.h"
#include "embedded/embedded_engine.h"

namespace vorn {

class EmbeddedClient final : public ScriptClient {
public:
    explicit EmbeddedClient(const EmbeddedOptions& options = {});

    std::string ping();
    // A script that fails to compile is "Lua error: <text>".
    std::string load_script(const std::string& script_content) override;
    ScriptResult eval_sha(const ScriptCall& call) override;
    ScriptResult eval_script(const ScriptCall& call) override;
    // eval_script when the engine has the script (the call's text is not
    // read); no value when it lacks it.
    std::optional<ScriptResult> eval_script_if_loaded(const ScriptCall& call);
    // Later calls fail; the keys are kept until the client is destroyed.
    void close() noexcept override { closed_.store(true); }

    EmbeddedEngine& engine() { return engine_; }

private:
    void check_open() const;

    EmbeddedEngine engine_;
    std::atomic<bool> closed_{false};
};

// A script's reply as RedisClient decodes an EVALSHA reply: an integer, or
// an array of integers (bulk strings read as std::stoll reads them, other
// elements 0). Throws CommandFailure for an error or another shape.
std::vector<long long> decode_embedded_reply(const Reply& reply);

}  // namespace vorn
