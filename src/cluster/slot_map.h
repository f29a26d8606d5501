// SlotMap: which primary serves each of the cluster's slots, as one node
// described the cluster in its answer to CLUSTER SHARDS or CLUSTER SLOTS, and
// every node it named (where to ask next time). A plain value, immutable once
// built; the parsers throw std::runtime_error for a reply of another shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

namespace vorn {

struct NodeAddress {
    std::string host;
    int port = 0;

    bool operator==(const NodeAddress& other) const {
        return port == other.port && host == other.host;
    }
    bool operator!=(const NodeAddress& other) const { return !(*this == other); }
    bool operator<(const NodeAddress& other) const {
        return host != other.host ? host < other.host : port < other.port;
    }
    // host:port, an IPv6 address in brackets.
    std::string text() const;
};

// Throws std::invalid_argument: `none` when the list is empty, `no_host` for
// an address without a host, and the port's rule for a port out of range.
void require_addresses(const std::vector<NodeAddress>& addresses, const char* none,
                       const char* no_host);

class SlotMap {
public:
    SlotMap();

    // The index in primaries() of the primary serving the slot, or -1 when
    // no node serves it.
    int owner_index(int slot) const { return owner_[static_cast<std::size_t>(slot)]; }
    const std::vector<NodeAddress>& primaries() const { return primaries_; }
    // Primaries and replicas alike.
    const std::vector<NodeAddress>& nodes() const { return nodes_; }
    bool serves_any_slot() const { return !primaries_.empty(); }

    // Slots first to last (both included) are served by primary.
    void assign(int first, int last, const NodeAddress& primary);
    void add_node(const NodeAddress& node);

private:
    std::vector<std::int16_t> owner_;  // index into primaries_, -1: unserved
    std::vector<NodeAddress> primaries_;
    std::vector<NodeAddress> nodes_;
};

// asked_host stands in for a node whose address the cluster leaves out (it is
// the node that answered). With tls, a node's TLS port is taken where the
// reply gives one.
SlotMap slot_map_from_shards(const redisReply& reply, const std::string& asked_host, bool tls);
SlotMap slot_map_from_slots(const redisReply& reply, const std::string& asked_host);

}  // namespace vorn
