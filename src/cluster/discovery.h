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

// Asks up to eight candidates at once (the rest as those end) and returns
// the first map that has a primary serving a slot; the nodes still being
// asked then are cut short. So a fetch takes about one node's connect and
// reply timeouts however many nodes hang, not the sum of theirs. Throws CommandFailure "Redis Cluster slot map unavailable"
// when none gives one: of kind unreachable when none could be reached, of
// kind reply when one answered without a usable map. The failure's detail
// names each candidate's reason.
SlotMap fetch_slot_map(const ClientOptions& node_options,
                       const std::vector<NodeAddress>& candidates);

}  // namespace vorn
