// SentinelOptions: the settings of a SentinelClient: the sentinels to ask,
// the name of the service they watch, the settings of the connections to the
// sentinels and of those to the data nodes (each may have its own AUTH), and
// how often the primary may be looked up again. A plain value; validated()
// throws std::invalid_argument naming the first impossible setting.
#pragma once

#include <string>
#include <vector>

#include "client/client_options.h"
#include "cluster/slot_map.h"

namespace vorn {

struct SentinelOptions {
    std::vector<NodeAddress> sentinels;
    std::string service_name;
    // The sentinels' connections: AUTH, TLS and timeouts (host and port are
    // each sentinel's own; database, pool and records are not used).
    ClientOptions sentinel;
    // The primary's connections: every setting of a RedisClient but the
    // address, which the sentinels give.
    ClientOptions node;
    // After the primary failed to answer, the sentinels are asked again, but
    // not more often than this.
    int refresh_interval_ms = 100;
};

const SentinelOptions& validated(const SentinelOptions& options);

}  // namespace vorn
