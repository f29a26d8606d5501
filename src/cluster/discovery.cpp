#include "cluster/discovery.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "client/connector.h"
#include "client/failure.h"
#include "client/hiredis_handles.h"

namespace vorn {

namespace {

ReplyPtr cluster_command(redisContext& connection, const char* subcommand) {
    const char* argv[] = {"CLUSTER", subcommand};
    const std::size_t lengths[] = {7, std::char_traits<char>::length(subcommand)};
    ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(&connection, 2, argv, lengths)));
    if (!reply) {
        throw CommandFailure(FailureKind::unreachable, "connection lost", connection.errstr);
    }
    return reply;
}

std::string error_text(const redisReply& reply) { return std::string(reply.str, reply.len); }

SlotMap ask_node(const ClientOptions& options) {
    const Connector connector(options);
    const ContextPtr connection = connector.open();
    const bool tls = options.tls.enabled;
    ReplyPtr reply = cluster_command(*connection, "SHARDS");
    if (reply->type != REDIS_REPLY_ERROR) {
        return slot_map_from_shards(*reply, options.host, tls);
    }
    // Servers before 7.0 know CLUSTER SLOTS alone.
    const std::string shards_error = error_text(*reply);
    reply = cluster_command(*connection, "SLOTS");
    if (reply->type == REDIS_REPLY_ERROR) {
        throw CommandFailure(FailureKind::reply, shards_error, error_text(*reply));
    }
    return slot_map_from_slots(*reply, options.host);
}

}  // namespace

SlotMap fetch_slot_map(const ClientOptions& node_options,
                       const std::vector<NodeAddress>& candidates) {
    bool any_answered = false;
    std::string reasons;
    for (const NodeAddress& candidate : candidates) {
        ClientOptions options = node_options;
        options.host = candidate.host;
        options.port = candidate.port;
        std::string reason;
        try {
            SlotMap map = ask_node(options);
            if (map.serves_any_slot()) {
                return map;
            }
            any_answered = true;
            reason = "no slot is served";
        } catch (const CommandFailure& failure) {
            any_answered = any_answered || failure.kind() == FailureKind::reply;
            reason = failure.detail().empty() ? failure.what() : failure.detail();
        } catch (const std::runtime_error& error) {
            any_answered = true;
            reason = error.what();
        }
        reasons += (reasons.empty() ? "" : "; ") + candidate.text() + ": " + reason;
    }
    throw CommandFailure(any_answered ? FailureKind::reply : FailureKind::unreachable,
                         "Redis Cluster slot map unavailable", reasons);
}

}  // namespace vorn
