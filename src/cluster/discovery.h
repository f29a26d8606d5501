// Fetching the cluster's slot map: CLUSTER SHARDS, or CLUSTER SLOTS from a
// server too old for it, over a short-lived connection of its own made with
// the node settings (TLS, AUTH and timeouts apply). Stateless and
// thread-safe; blocks for the network, on threads of its own that end
// before it returns.
#pragma once

#include <vector>

#include "client/client_options.h"
#include "cluster/slot_map.h"

namespace vorn {

// Asks the candidates in turn, each joined by the next when it has not
// answered within 50 ms (at most eight at once), and returns the first map
// that has a primary serving a slot; the nodes still being asked then are cut
// short. So each hung node costs 50 ms, not its connect and reply timeouts. Throws CommandFailure "Redis Cluster slot map unavailable"
// when none gives one: of kind unreachable when none could be reached, of
// kind reply when one answered without a usable map. The failure's detail
// names each candidate's reason.
SlotMap fetch_slot_map(const ClientOptions& node_options,
                       const std::vector<NodeAddress>& candidates);

}  // namespace vorn
