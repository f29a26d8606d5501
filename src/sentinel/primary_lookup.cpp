/*
 * Does the blocking Sentinel look-up with hiredis. Each sentinel is asked for the service's
 * primary using options.sentinel's settings. The named address is then asked ROLE using
 * options.node's settings, and the first that answers master is returned. Every other outcome
 * becomes a reason, and the next sentinel is tried.
 */
#include "sentinel/primary_lookup.h"

#include <charconv>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/connector.h"
#include "client/failure.h"
#include "client/hiredis_handles.h"

namespace vorn {

namespace {

// Arguments are passed with explicit lengths, so a service name with spaces or zero bytes stays
// one argument. A null reply means the connection failed. An error reply becomes a reply failure
// named by the first word, e.g. "SENTINEL refused".
ReplyPtr command(redisContext& connection, const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& word : words) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(
        &connection, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!reply) {
        throw CommandFailure(FailureKind::unreachable, "connection lost", connection.errstr);
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        throw CommandFailure(FailureKind::reply, words.front() + " refused",
                             std::string(reply->str, reply->len));
    }
    return reply;
}

// Bulk strings and status replies pass; an integer, nil or array is a reply failure.
std::string text_of(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_STRING && reply.type != REDIS_REPLY_STATUS) {
        throw CommandFailure(FailureKind::reply, "unexpected reply", "not a string");
    }
    return std::string(reply.str, reply.len);
}

// Only host and port are replaced in the copied settings, so credentials, TLS and timeouts come
// from options.sentinel.
NodeAddress ask_sentinel(const SentinelOptions& options, const NodeAddress& sentinel) {
    ClientOptions settings = options.sentinel;
    settings.host = sentinel.host;
    settings.port = sentinel.port;
    const Connector connector(settings);
    const ContextPtr connection = connector.open();
    const ReplyPtr reply =
        command(*connection, {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", options.service_name});
    // A service the sentinel does not know gets a nil reply, which lands here.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
        throw CommandFailure(FailureKind::reply, "unknown service", "the sentinel does not watch it");
    }
    NodeAddress primary;
    primary.host = text_of(*reply->element[0]);
    const std::string port = text_of(*reply->element[1]);
    // from_chars must use the whole text: "6379" parses, while "6379x", an empty string or a
    // number too large for port fails.
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), primary.port);
    if (parsed.ec != std::errc() || parsed.ptr != port.data() + port.size()) {
        throw CommandFailure(FailureKind::reply, "unexpected reply", "port " + port);
    }
    return primary;
}

// The role the server gives itself: "master", "slave" or "sentinel".
std::string role_of(const SentinelOptions& options, const NodeAddress& node) {
    ClientOptions settings = options.node;
    settings.host = node.host;
    settings.port = node.port;
    const Connector connector(settings);
    const ContextPtr connection = connector.open();
    const ReplyPtr reply = command(*connection, {"ROLE"});
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) {
        throw CommandFailure(FailureKind::reply, "unexpected reply", "ROLE");
    }
    return text_of(*reply->element[0]);
}

}  // namespace

// `step` is set only once the sentinel has answered, so a later failure is reported against the
// named primary, not the sentinel.
NodeAddress find_primary(const SentinelOptions& options) {
    bool any_answered = false;
    std::string reasons;
    for (const NodeAddress& sentinel : options.sentinels) {
        std::string reason;
        std::string step;  // empty while the sentinel itself is asked
        try {
            const NodeAddress primary = ask_sentinel(options, sentinel);
            step = "its primary " + primary.text() + ": ";
            const std::string role = role_of(options, primary);
            if (role == "master") {
                return primary;
            }
            any_answered = true;
            reason = step + "a " + (role == "slave" ? "replica" : role);
        } catch (const CommandFailure& failure) {
            // Connection failures leave any_answered as it is, so the final kind is unreachable
            // only when every attempt failed to connect.
            any_answered = any_answered || !is_connection_failure(failure.kind());
            reason = step + (failure.detail().empty()
                                 ? failure.what()
                                 : std::string(failure.what()) + ": " + failure.detail());
        } catch (const std::runtime_error& error) {
            any_answered = true;
            reason = step + error.what();
        }
        reasons += (reasons.empty() ? "" : "; ") + sentinel.text() + ": " + reason;
    }
    // An empty sentinel list ends here with no reasons and kind unreachable.
    throw CommandFailure(any_answered ? FailureKind::reply : FailureKind::unreachable,
                         "Redis Sentinel found no primary for " + options.service_name, reasons);
}

}  // namespace vorn
