/*
 * Turns hiredis replies to CLUSTER SHARDS or CLUSTER SLOTS into a SlotMap. Small helpers read
 * text, numbers and named fields from either RESP2 arrays or RESP3 maps, and throw
 * std::runtime_error when a reply has another shape. A SlotMap keeps 16384 small indices into its
 * list of primaries, with -1 meaning unserved, plus a duplicate-free list of every node named.
 * Both parsers build the map only through assign and add_node.
 */
#include "cluster/slot_map.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "client/client_options.h"
#include "cluster/key_slot.h"

namespace vorn {

namespace {

// It is declared [[noreturn]], so helpers such as number_of may end on it without a return.
[[noreturn]] void unexpected(const char* command) {
    throw std::runtime_error(std::string("Unexpected ") + command + " reply");
}

bool is_list(const redisReply& reply) {
    // field() reads either form as alternating names and values.
    return reply.type == REDIS_REPLY_ARRAY || reply.type == REDIS_REPLY_MAP;
}

std::string_view text_of(const redisReply& reply) {
    // Any other type gives an empty view, so a missing or non-text value reads as empty.
    if (reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS) {
        return {reply.str, reply.len};
    }
    return {};
}

// An integer, sent as one or as its decimal text depending on the version.
long long number_of(const redisReply& reply, const char* command) {
    if (reply.type == REDIS_REPLY_INTEGER) {
        return reply.integer;
    }
    if (reply.type == REDIS_REPLY_STRING) {
        try {
            return std::stoll(std::string(reply.str, reply.len));
        } catch (const std::exception&) {
        }
    }
    unexpected(command);
}

// The value under name in a map sent as a flat list of names and values.
const redisReply* field(const redisReply& map, std::string_view name) {
    // The bound index + 1 ignores a trailing name that has no value. When a name repeats, the
    // first one wins.
    for (std::size_t index = 0; index + 1 < map.elements; index += 2) {
        if (text_of(*map.element[index]) == name) {
            return map.element[index + 1];
        }
    }
    return nullptr;
}

// An empty endpoint, or "?", means the cluster does not know it: the node
// is the one asked.
std::string host_or_asked(std::string_view host, const std::string& asked_host) {
    return host.empty() || host == "?" ? asked_host : std::string(host);
}

// A slot number as sent: one beyond the cluster's 16,384 slots is refused,
// never cut down to an int (4294967296 would become slot 0).
int slot_of(const redisReply& reply, const char* command) {
    const long long slot = number_of(reply, command);
    // The check runs on the long long before narrowing, so an out-of-range value is rejected
    // rather than wrapped.
    if (slot < 0 || slot >= cluster_slot_count) {
        throw std::runtime_error(std::string("Slot number out of range in ") + command +
                                 " reply: " + std::to_string(slot));
    }
    return static_cast<int>(slot);
}

int port_of(long long port, const char* command) {
    // Port 0, negative ports and ports above 65535 all count as a malformed reply.
    if (port < 1 || port > 65535) {
        unexpected(command);
    }
    return static_cast<int>(port);
}

struct ShardNode {
    NodeAddress address;
    bool primary = false;
    bool online = false;
};

// The endpoint is preferred and the ip is the fallback when the endpoint is empty or "?". A
// missing role or port throws. A missing health field counts as online, and only the role "master"
// marks a primary.
ShardNode shard_node(const redisReply& node, const std::string& asked_host, bool tls) {
    constexpr const char* command = "CLUSTER SHARDS";
    if (!is_list(node)) {
        unexpected(command);
    }
    const redisReply* endpoint = field(node, "endpoint");
    const redisReply* ip = field(node, "ip");
    std::string_view host = endpoint ? text_of(*endpoint) : std::string_view{};
    if ((host.empty() || host == "?") && ip) {
        host = text_of(*ip);
    }
    const redisReply* tls_port = field(node, "tls-port");
    // The TLS port is used only when tls is requested and the node reports one; otherwise the
    // plain port is read.
    const redisReply* port = tls && tls_port ? tls_port : field(node, "port");
    const redisReply* role = field(node, "role");
    const redisReply* health = field(node, "health");
    if (!port || !role) {
        unexpected(command);
    }
    ShardNode found;
    found.address.host = host_or_asked(host, asked_host);
    found.address.port = port_of(number_of(*port, command), command);
    found.primary = text_of(*role) == "master";
    found.online = !health || text_of(*health) == "online";
    return found;
}

}  // namespace

std::string NodeAddress::text() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The checks run in order, the empty list first and then each address's host and port, and they
// stop at the first failure.
void require_addresses(const std::vector<NodeAddress>& addresses, const char* none,
                       const char* no_host) {
    require(!addresses.empty(), none);
    for (const NodeAddress& address : addresses) {
        require(!address.host.empty(), no_host);
        require(address.port >= 1 && address.port <= 65535, "port must be between 1 and 65535");
    }
}

SlotMap::SlotMap() : owner_(cluster_slot_count, -1) {}

// A primary already in primaries_ keeps its index, so several ranges of one node share an entry.
// Overlapping ranges are overwritten by the later call.
void SlotMap::assign(int first, int last, const NodeAddress& primary) {
    if (first < 0 || last >= cluster_slot_count || first > last) {
        throw std::runtime_error("Slot range out of bounds in the cluster's slot map");
    }
    auto known = std::find(primaries_.begin(), primaries_.end(), primary);
    if (known == primaries_.end()) {
        known = primaries_.insert(primaries_.end(), primary);
    }
    add_node(primary);
    // The end is last + 1 because ranges are inclusive: first 0 and last 5460 fill 5461 slots.
    std::fill(owner_.begin() + first, owner_.begin() + last + 1,
              static_cast<std::int16_t>(known - primaries_.begin()));
}

void SlotMap::add_node(const NodeAddress& node) {
    // Linear search keeps first-seen order and drops duplicates.
    if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) {
        nodes_.push_back(node);
    }
}

// Each shard must carry a "slots" list of start/end pairs, hence the even count, and a "nodes"
// list. Every node is recorded, even in a shard that ends up with no primary.
SlotMap slot_map_from_shards(const redisReply& reply, const std::string& asked_host, bool tls) {
    constexpr const char* command = "CLUSTER SHARDS";
    if (!is_list(reply)) {
        unexpected(command);
    }
    SlotMap map;
    for (std::size_t shard_index = 0; shard_index < reply.elements; ++shard_index) {
        const redisReply& shard = *reply.element[shard_index];
        const redisReply* slots = is_list(shard) ? field(shard, "slots") : nullptr;
        const redisReply* nodes = is_list(shard) ? field(shard, "nodes") : nullptr;
        if (!slots || !nodes || !is_list(*slots) || !is_list(*nodes) || slots->elements % 2 != 0) {
            unexpected(command);
        }
        // After a failover the shard may still list its old primary, failed:
        // the one online serves the slots.
        const ShardNode* primary = nullptr;
        std::vector<ShardNode> shard_nodes;
        shard_nodes.reserve(nodes->elements);
        for (std::size_t index = 0; index < nodes->elements; ++index) {
            shard_nodes.push_back(shard_node(*nodes->element[index], asked_host, tls));
            map.add_node(shard_nodes.back().address);
        }
        for (const ShardNode& node : shard_nodes) {
            // The first primary listed is kept unless a later primary is online while the kept one
            // is not. For example, a failed old primary listed first followed by an online new one
            // selects the new one.
            if (node.primary && (!primary || (node.online && !primary->online))) {
                primary = &node;
            }
        }
        if (!primary) {
            continue;  // slots with no primary serve nobody
        }
        // The elements are read in pairs as the first and last slot of each range.
        for (std::size_t index = 0; index < slots->elements; index += 2) {
            map.assign(slot_of(*slots->element[index], command),
                       slot_of(*slots->element[index + 1], command), primary->address);
        }
    }
    return map;
}

// Each entry is [first, last, primary, replica...]. Element 2 is assigned the range, which also
// adds it to nodes, and the later elements are added only as nodes.
SlotMap slot_map_from_slots(const redisReply& reply, const std::string& asked_host) {
    constexpr const char* command = "CLUSTER SLOTS";
    if (!is_list(reply)) {
        unexpected(command);
    }
    SlotMap map;
    for (std::size_t range_index = 0; range_index < reply.elements; ++range_index) {
        // first, last, then the primary and each replica as [host, port, id, ...]
        const redisReply& range = *reply.element[range_index];
        if (!is_list(range) || range.elements < 3) {
            unexpected(command);
        }
        for (std::size_t index = 2; index < range.elements; ++index) {
            const redisReply& node = *range.element[index];
            if (!is_list(node) || node.elements < 2) {
                unexpected(command);
            }
            const NodeAddress address{host_or_asked(text_of(*node.element[0]), asked_host),
                                      port_of(number_of(*node.element[1], command), command)};
            if (index == 2) {
                map.assign(slot_of(*range.element[0], command),
                           slot_of(*range.element[1], command), address);
            } else {
                map.add_node(address);
            }
        }
    }
    return map;
}

}  // namespace vorn
