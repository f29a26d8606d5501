#include "sentinel/sentinel_options.h"

#include <stdexcept>

namespace vorn {

const SentinelOptions& validated(const SentinelOptions& options) {
    require(!options.sentinels.empty(), "Sentinel needs at least one sentinel address");
    for (const NodeAddress& sentinel : options.sentinels) {
        require(!sentinel.host.empty(), "a sentinel needs a host");
        require(sentinel.port >= 1 && sentinel.port <= 65535, "port must be between 1 and 65535");
    }
    require(!options.service_name.empty(), "Sentinel needs the name of the service it watches");
    require(options.node.unix_socket.empty(), "a primary found by Sentinel is reached over TCP");
    require(options.refresh_interval_ms >= 0, "refresh interval must not be negative");
    // Both are checked with an address of their own.
    for (ClientOptions settings : {options.sentinel, options.node}) {
        settings.host = options.sentinels.front().host;
        settings.port = options.sentinels.front().port;
        settings.unix_socket.clear();
        validated(settings);
    }
    return options;
}

}  // namespace vorn
