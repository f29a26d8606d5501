/*
 * Checks Sentinel settings, throwing on the first broken rule, and returns the same object so it
 * can be used in an initializer.
 */
#include "sentinel/sentinel_options.h"

#include <stdexcept>

namespace vorn {

const SentinelOptions& validated(const SentinelOptions& options) {
    require_addresses(options.sentinels, "Sentinel needs at least one sentinel address",
                      "a sentinel needs a host");
    require(!options.service_name.empty(), "Sentinel needs the name of the service it watches");
    require(options.node.unix_socket.empty(), "a primary found by Sentinel is reached over TCP");
    require(options.refresh_interval_ms >= 0, "refresh interval must not be negative");
    // Both are checked with an address of their own.
    for (ClientOptions settings : {options.sentinel, options.node}) {
        // Each copy borrows the first sentinel's address and drops the socket, so the
        // ClientOptions check judges everything but the address.
        settings.host = options.sentinels.front().host;
        settings.port = options.sentinels.front().port;
        settings.unix_socket.clear();
        validated(settings);
    }
    return options;
}

}  // namespace vorn
