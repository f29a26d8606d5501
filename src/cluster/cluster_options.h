// ClusterOptions: the settings of a ClusterClient: where to first ask for the
// cluster's slot map, the settings of every node's connections, and how far
// to follow the cluster's redirections. A plain value; validated() throws
// std::invalid_argument naming the first impossible setting.
#pragma once

#include <vector>

#include "client/client_options.h"
#include "cluster/slot_map.h"

namespace vorn {

struct ClusterOptions {
    // Nodes asked for the slot map at the start; any one that answers will do.
    std::vector<NodeAddress> seeds;
    // Every node's settings (AUTH, TLS, timeouts, pool, retry policy, circuit
    // breaker, records); host and port are each node's own. A cluster has
    // database 0 alone and no unix sockets.
    ClientOptions node;
    // MOVED, ASK and TRYAGAIN answers followed by one call before it fails.
    int max_redirections = 32;
    // The pause after the first TRYAGAIN; each later one doubles, up to 100 ms.
    int try_again_pause_ms = 10;
    // After a node failed to answer, the slot map is fetched again, but not
    // more often than this.
    int refresh_interval_ms = 100;
};

const ClusterOptions& validated(const ClusterOptions& options);

}  // namespace vorn
