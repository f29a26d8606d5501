#include "cluster/cluster_options.h"

namespace vorn {

const ClusterOptions& validated(const ClusterOptions& options) {
    require_addresses(options.seeds, "a cluster needs at least one seed node",
                      "a seed node needs a host");
    require(options.node.unix_socket.empty(), "a cluster is reached over TCP, not a unix socket");
    require(options.node.database == 0, "a cluster has database 0 alone");
    require(options.max_redirections >= 1, "max redirections must be at least 1");
    require(options.try_again_pause_ms >= 0, "TRYAGAIN pause must not be negative");
    require(options.refresh_interval_ms >= 0, "refresh interval must not be negative");
    // The node settings are checked as each node's client is made, with its
    // own host and port.
    ClientOptions node = options.node;
    node.host = options.seeds.front().host;
    node.port = options.seeds.front().port;
    validated(node);
    return options;
}

}  // namespace vorn
