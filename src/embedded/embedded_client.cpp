/*
 * Presents the script client interface on top of an in-process EmbeddedEngine. Each call first
 * checks the closed flag, turns integer arguments into decimal text, and decodes replies the way
 * the Redis client does, into vectors of integers or a CommandFailure. eval_script loads the
 * call's text after a NOSCRIPT and tries once more.
 */
#include "embedded/embedded_client.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "client/failure.h"
#include "client/hashed_key.h"

namespace vorn {

namespace {

// "42abc" gives 42, "abc" gives 0, and a value out of range gives 0 rather than the clamped value
// strtoll returns.
long long leading_integer(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return end == text.c_str() || errno == ERANGE ? 0 : value;
}

std::vector<std::string> argument_texts(const std::vector<long long>& args) {
    std::vector<std::string> texts;
    texts.reserve(args.size());
    for (const long long arg : args) {
        texts.push_back(std::to_string(arg));
    }
    return texts;
}

}  // namespace

std::vector<long long> decode_embedded_reply(const Reply& reply) {
    // Any error whose text contains NOSCRIPT becomes the bare "NOSCRIPT" failure. An integer
    // becomes a one-element vector. An array such as [7, "12", nil] becomes {7, 12, 0}.
    switch (reply.type) {
        case Reply::Type::error:
            if (reply.text.find("NOSCRIPT") != std::string::npos) {
                throw CommandFailure(FailureKind::reply, "NOSCRIPT");
            }
            throw CommandFailure(FailureKind::reply, "Lua error: " + reply.text);
        case Reply::Type::integer:
            return {reply.integer};
        case Reply::Type::array: {
            std::vector<long long> values;
            values.reserve(reply.elements.size());
            for (const Reply& element : reply.elements) {
                values.push_back(element.type == Reply::Type::integer ? element.integer
                                 : element.type == Reply::Type::bulk  ? leading_integer(element.text)
                                                                      : 0);
            }
            return values;
        }
        default:
            throw CommandFailure(FailureKind::reply, "Unexpected reply type");
    }
}

EmbeddedClient::EmbeddedClient(const EmbeddedOptions& options) : engine_(options) {}

void EmbeddedClient::check_open() const {
    // The atomic flag is read once at entry, so a call already past this check runs to the end
    // even if close() comes after it.
    if (closed_.load()) {
        throw std::runtime_error("Client is shutting down");
    }
}

std::string EmbeddedClient::ping() {
    check_open();
    return "PONG";
}

std::string EmbeddedClient::load_script(const std::string& script_content) {
    check_open();
    Reply reply = engine_.load_script(script_content);
    if (reply.is_error()) {
        throw CommandFailure(FailureKind::reply, "Lua error: " + reply.text);
    }
    return reply.text;
}

ScriptResult EmbeddedClient::eval_sha(const ScriptCall& call) {
    check_open();
    return decode_embedded_reply(engine_.eval_sha(std::string(call.sha), call.keys, argument_texts(call.args)));
}

std::optional<ScriptResult> EmbeddedClient::eval_script_if_loaded(const ScriptCall& call) {
    check_open();
    const Reply reply = engine_.eval_sha(std::string(call.sha), hashed_keys(call.key_prefix, call.keys),
                                         argument_texts(call.args));
    // rfind with position 0 tests for a prefix, so only errors that begin with NOSCRIPT mean the
    // script is absent. Any other error goes on to decode_embedded_reply and throws.
    if (reply.is_error() && reply.text.rfind("NOSCRIPT", 0) == 0) {
        return std::nullopt;
    }
    return decode_embedded_reply(reply);
}

ScriptResult EmbeddedClient::eval_script(const ScriptCall& call) {
    check_open();
    const ScriptKeys hashed = hashed_keys(call.key_prefix, call.keys);
    const std::string sha(call.sha);
    Reply reply = engine_.eval_sha(sha, hashed, argument_texts(call.args));
    if (reply.is_error() && reply.text.rfind("NOSCRIPT", 0) == 0) {
        // Run by the caller's digest once the text is loaded, as RedisClient does.
        load_script(std::string(call.text));
        reply = engine_.eval_sha(sha, hashed, argument_texts(call.args));
    }
    return decode_embedded_reply(reply);
}

}  // namespace vorn
