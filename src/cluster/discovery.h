// Fetching the cluster's slot map: CLUSTER SHARDS, or CLUSTER SLOTS from a
// server too old for it, over a short-lived connection of its own made with
// the node settings (TLS, AUTH and timeouts apply). Stateless and
// thread-safe; blocks for the network.
#pragma once

#include <vector>

#include "client/client_options.h"
#include "cluster/slot_map.h"

namespace vorn {

// Asks the candidates in turn and returns the first map that has a primary
// serving a slot. Throws CommandFailure "Redis Cluster slot map unavailable"
// when none gives one: of kind unreachable when none could be reached, of
// kind reply when one answered without a usable map. The failure's detail
// names each candidate's reason.
SlotMap fetch_slot_map(const ClientOptions& node_options,
                       const std::vector<NodeAddress>& candidates);

}  // namespace vorn
