// Finding the current primary of a service: each sentinel is asked in turn
// (SENTINEL GET-MASTER-ADDR-BY-NAME) over a short-lived connection of its own,
// and the address it gives is accepted only when that server itself says it
// is a primary (ROLE), so a sentinel that has not heard of a failover yet, or
// a demoted primary, is passed over. Stateless and thread-safe; blocks for
// the network.
#pragma once

#include "cluster/slot_map.h"
#include "sentinel/sentinel_options.h"

namespace vorn {

// Throws CommandFailure "Redis Sentinel found no primary for <service>": of
// kind unreachable when no sentinel or no named server could be reached, of
// kind reply otherwise. The failure's detail names each sentinel's reason.
NodeAddress find_primary(const SentinelOptions& options);

}  // namespace vorn
