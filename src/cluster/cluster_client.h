// ClusterClient: runs Lua scripts on a Redis Cluster. Keeps the slot map and
// one RedisClient (a pool) per primary, sends each call to the primary that
// serves its keys' slot, and follows the cluster's answers: MOVED fetches the
// map again and resends, ASK resends to the named node after ASKING, TRYAGAIN
// pauses and resends, CLUSTERDOWN fails; a node that cannot be reached has
// the map fetched again and the call resent once if its slot moved (a
// promoted replica). Safe for concurrent callers and for fork(). Throws
// std::invalid_argument for impossible settings and for keys in more than
// one slot (before sending anything), CommandFailure otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/fork_safe_mutex.h"
#include "client/redis_client.h"
#include "client/script_client.h"
#include "cluster/cluster_options.h"
#include "cluster/slot_map.h"
#include "logging/records.h"

namespace vorn {

class ClusterClient final : public ScriptClient {
public:
    // Fetches the slot map from the seeds now; connections open on first need.
    explicit ClusterClient(const ClusterOptions& options);
    ~ClusterClient() override;

    // PING on every primary: "PONG" when each answers so, else the first
    // other answer; the first failure is thrown.
    std::string ping();
    // SCRIPT LOAD on every primary. A primary that joins later gets the
    // script when it first answers NOSCRIPT.
    std::string load_script(const std::string& script_content) override;
    ScriptResult eval_sha(const ScriptCall& call) override;
    // The slot is that of key_prefix + sha256_hex(key): a hash tag in the
    // prefix puts every key of the call in one slot.
    ScriptResult eval_script(const ScriptCall& call) override;
    // Closes every node's client; later calls fail with "Client is shutting down".
    void close() noexcept override;

private:
    using Clock = std::chrono::steady_clock;
    using NodeClient = std::shared_ptr<RedisClient>;

    // One slot map with the clients of its primaries; never changed once
    // built, replaced whole, so a call keeps using the one it started with.
    struct Topology {
        SlotMap map;
        std::vector<NodeClient> primaries;  // in the order of map.primaries()
        Clock::time_point fetched_at;
    };
    using TopologyPtr = std::shared_ptr<const Topology>;

    TopologyPtr current() const;
    // The client of the node at this address, made on first need.
    NodeClient client_for(const NodeAddress& address);
    TopologyPtr make_topology(SlotMap map, Clock::time_point fetched_at);
    // Fetches the map again, unless another caller replaced `seen` meanwhile,
    // or (when throttled) `seen` is younger than the refresh interval. A
    // failed fetch is thrown unless throttled, which keeps the old map.
    TopologyPtr refresh(const TopologyPtr& seen, bool throttled, const NodeAddress* failed_node);
    // After MOVED: a map in which `address` serves `slot`.
    TopologyPtr follow_moved(const TopologyPtr& seen, int slot, const NodeAddress& address);

    // The node serving the slot in this map (any primary for slot -1), or null.
    static NodeClient owner_of(const Topology& topology, int slot, NodeAddress* address);

    // Sends a call for one slot, following the cluster's answers; `call`
    // runs it on a node, after ASKING when told.
    template <typename Call>
    std::vector<long long> route(int slot, Call&& call);


    const ClusterOptions options_;
    const Records records_;
    ForkSafeMutex state_mutex_;    // guards topology_, clients_, closed_
    ForkSafeMutex refresh_mutex_;  // one fetch of the map at a time
    TopologyPtr topology_;
    std::map<NodeAddress, NodeClient> clients_;
    bool closed_ = false;
};

}  // namespace vorn
