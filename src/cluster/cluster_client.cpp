/*
 * Sends each script call to the primary that serves its keys' slot, and follows the cluster's
 * answers until the call succeeds or a limit is reached. The slot map and its primaries' clients
 * sit in an immutable Topology behind a shared pointer. route() takes a snapshot from current()
 * and finds the node with owner_of(); after a failure it reads cluster_answer_of() and may call
 * refresh() or follow_moved() to publish a new Topology. state_mutex_ guards topology_, clients_
 * and closed_, and refresh_mutex_ lets one fetch or patch run at a time; when both are held,
 * refresh_mutex_ is taken first.
 */
#include "cluster/cluster_client.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "client/failure.h"
#include "cluster/cluster_reply.h"
#include "cluster/discovery.h"
#include "cluster/key_slot.h"
#include "hash/sha256.h"

namespace vorn {

namespace {

// Caps every TRYAGAIN pause. With the default 10 ms start, the pauses run 10, 20, 40, 80, then 100
// ms from there on.
constexpr int max_try_again_pause_ms = 100;

ClusterOptions with_node_rules(ClusterOptions options) {
    // Connections open as calls need them, node by node. Error replies are
    // the cluster's redirections, which the routing follows: a node's client
    // must hand them back at once rather than retry them.
    options.node.connect_eagerly = false;
    options.node.retry.retry_every_failure = false;
    return options;
}

// The one slot of all the keys, or -1 for a call without keys.
template <typename SlotOf>
int slot_of_call(const std::vector<std::string>& keys, SlotOf&& slot_of) {
    // Starts at -1, so a call without keys stays at -1, which owner_of sends to the first primary.
    int slot = -1;
    for (std::size_t index = 0; index < keys.size(); ++index) {
        const int key_slot = slot_of(keys[index]);
        // Every earlier key already matched the first key's slot, so one comparison per key is
        // enough. For example, keys "{u}a" and "{u}b" pass, while "a" and "b" usually land in
        // different slots and throw before anything is sent.
        if (slot >= 0 && key_slot != slot) {
            throw std::invalid_argument(
                "the keys of one call must be in one cluster slot: key 1 is in slot " +
                std::to_string(slot) + ", key " + std::to_string(index + 1) + " in slot " +
                std::to_string(key_slot) + " (give them one hash tag, e.g. in the key prefix)");
        }
        slot = key_slot;
    }
    return slot;
}

// The slot of key_prefix + sha256_hex(key). A hash tag in the prefix decides
// it alone, without hashing the key.
int hashed_key_slot(std::string_view key_prefix, const std::string& key) {
    // A prefix whose hashed part is shorter than the prefix itself carries a hash tag. The tag
    // alone decides the slot, so appending the digest could not change it, and the SHA-256 is
    // skipped.
    if (hashed_part(key_prefix).size() != key_prefix.size()) {
        return key_slot(key_prefix);
    }
    return key_slot(std::string(key_prefix) + sha256_hex(key));
}

}  // namespace

// options_ is declared before records_, so the logger read here is already set. validated() throws
// before any connection is made.
ClusterClient::ClusterClient(const ClusterOptions& options)
    : options_(with_node_rules(validated(options))),
      records_(options_.node.logger) {
    // fetch_slot_map throws CommandFailure when no seed gives a map, so a client is never built
    // without a topology.
    topology_ = make_topology(fetch_slot_map(options_.node, options_.seeds), Clock::now());
}

ClusterClient::~ClusterClient() { close(); }

void ClusterClient::close() noexcept {
    // Once closed_ is set under the lock, current() and client_for() throw. A call that already
    // holds a topology keeps its node clients, and they are closed here.
    std::lock_guard<std::mutex> lock(*state_mutex_);
    closed_ = true;
    for (auto& entry : clients_) {
        entry.second->close();
    }
}

ClusterClient::TopologyPtr ClusterClient::current() const {
    std::lock_guard<std::mutex> lock(*state_mutex_);
    if (closed_) {
        throw std::runtime_error("Client is shutting down");
    }
    return topology_;
}

ClusterClient::NodeClient ClusterClient::client_for(const NodeAddress& address) {
    std::lock_guard<std::mutex> lock(*state_mutex_);
    if (closed_) {
        throw std::runtime_error("Client is shutting down");
    }
    // operator[] inserts an empty entry for a new address, so each address gets one shared client
    // however many maps or redirections name it.
    NodeClient& client = clients_[address];
    if (!client) {
        // The copy keeps AUTH, TLS, timeouts and the retry rules from with_node_rules; only the
        // host and port change.
        ClientOptions node = options_.node;
        node.host = address.host;
        node.port = address.port;
        client = std::make_shared<RedisClient>(node);  // opens nothing yet
    }
    return client;
}

ClusterClient::TopologyPtr ClusterClient::make_topology(SlotMap map,
                                                        Clock::time_point fetched_at) {
    auto topology = std::make_shared<Topology>();
    topology->map = std::move(map);
    topology->fetched_at = fetched_at;
    // client_for takes state_mutex_ itself, so the lock for pruning is taken only after this loop.
    // primaries[i] matches map.primaries()[i].
    for (const NodeAddress& primary : topology->map.primaries()) {
        topology->primaries.push_back(client_for(primary));
    }
    // Nodes that the map no longer names are forgotten; a call still using
    // one keeps it alive until it ends.
    std::lock_guard<std::mutex> lock(*state_mutex_);
    const std::vector<NodeAddress>& named = topology->map.nodes();
    for (auto entry = clients_.begin(); entry != clients_.end();) {
        // Pruning checks map.nodes(), so a client made by ASK or MOVED for an address the new map
        // does not name is dropped here.
        const bool kept = std::find(named.begin(), named.end(), entry->first) != named.end();
        entry = kept ? std::next(entry) : clients_.erase(entry);
    }
    return topology;
}

ClusterClient::TopologyPtr ClusterClient::refresh(const TopologyPtr& seen, bool throttled,
                                                  const NodeAddress* failed_node) {
    // Callers that hit the same failure queue here. After the first one fetches, the others see
    // that topology_ has changed and return it without fetching again.
    std::lock_guard<std::mutex> refreshing(*refresh_mutex_);
    const TopologyPtr in_place = current();
    if (in_place != seen) {
        return in_place;
    }
    const auto now = Clock::now();
    // For example, with a 100 ms interval, a map fetched 30 ms ago is returned as it is.
    if (throttled && now - seen->fetched_at < std::chrono::milliseconds(options_.refresh_interval_ms)) {
        return seen;
    }
    // Every node named last time, then the seeds; the node that just failed last.
    std::vector<NodeAddress> candidates;
    // Duplicates are skipped, so a seed that the map also names is asked once. fetch_slot_map asks
    // the nodes in this order, so a live node is tried before the one that just failed.
    for (const auto* list : {&seen->map.nodes(), &options_.seeds}) {
        for (const NodeAddress& node : *list) {
            if (std::find(candidates.begin(), candidates.end(), node) == candidates.end() &&
                !(failed_node && node == *failed_node)) {
                candidates.push_back(node);
            }
        }
    }
    if (failed_node) {
        candidates.push_back(*failed_node);
    }
    TopologyPtr fresh;
    try {
        fresh = make_topology(fetch_slot_map(options_.node, candidates), now);
        records_.write(spdlog::level::info, "Redis Cluster slot map fetched: {} primaries",
                       fresh->map.primaries().size());
    } catch (const CommandFailure& failure) {
        // An unthrottled caller gets the failure; a throttled one keeps the old map.
        if (!throttled) {
            throw;
        }
        records_.write(spdlog::level::warn, "Keeping the Redis Cluster slot map: {}: {}",
                       failure.what(), failure.detail());
        // The same map, dated now: the next attempt waits the interval.
        auto kept = std::make_shared<Topology>(*seen);
        kept->fetched_at = now;
        fresh = std::move(kept);
    }
    std::lock_guard<std::mutex> lock(*state_mutex_);
    topology_ = fresh;
    return fresh;
}

ClusterClient::TopologyPtr ClusterClient::follow_moved(const TopologyPtr& seen, int slot,
                                                       const NodeAddress& address) {
    TopologyPtr fresh = refresh(seen, true, nullptr);
    NodeAddress owner;
    // The fetched map already agrees with the MOVED answer, so no patch is needed.
    if (owner_of(*fresh, slot, &owner) && owner == address) {
        return fresh;
    }
    // The node that gave the map has not heard of the move yet; MOVED comes
    // from the slot's former owner and is the newer word.
    std::lock_guard<std::mutex> refreshing(*refresh_mutex_);
    // The patch goes on the latest map, which may be newer than `fresh`. It keeps that map's
    // fetched_at, so the throttle is unchanged, and it lasts until the next fetch replaces it.
    const TopologyPtr base = current();
    SlotMap patched = base->map;
    patched.assign(slot, slot, address);
    TopologyPtr patched_topology = make_topology(std::move(patched), base->fetched_at);
    std::lock_guard<std::mutex> lock(*state_mutex_);
    topology_ = patched_topology;
    return patched_topology;
}

ClusterClient::NodeClient ClusterClient::owner_of(const Topology& topology, int slot,
                                                  NodeAddress* address) {
    // A keyless call (slot -1) goes to the first primary. A slot no primary serves, or an empty
    // map, gives null and leaves *address untouched.
    const int index = slot < 0 ? (topology.primaries.empty() ? -1 : 0)
                               : topology.map.owner_index(slot);
    if (index < 0) {
        return nullptr;
    }
    *address = topology.map.primaries()[static_cast<std::size_t>(index)];
    return topology.primaries[static_cast<std::size_t>(index)];
}

template <typename Call>
std::vector<long long> ClusterClient::route(int slot, Call&& call) {
    TopologyPtr topology = current();
    NodeAddress address;
    NodeClient node = owner_of(*topology, slot, &address);
    // An unserved slot gets one throttled refresh before the call fails as unreachable.
    if (!node) {
        topology = refresh(topology, true, nullptr);
        node = owner_of(*topology, slot, &address);
        if (!node) {
            throw CommandFailure(FailureKind::unreachable,
                                 "No Redis Cluster node serves slot " + std::to_string(slot));
        }
    }
    // asking is true only for the send right after an ASK; any failure clears it.
    bool asking = false;
    bool resent_after_failure = false;
    int redirections = 0;
    int try_agains = 0;
    for (;;) {
        try {
            return call(*node, asking);
        } catch (const CommandFailure& failure) {
            asking = false;
            // A MOVED or ASK answer without a host takes the host of the node that answered.
            const ClusterAnswer answer = cluster_answer_of(failure, address.host);
            if (answer.kind == ClusterAnswer::Kind::other) {
                // A reply error that is not a redirection, or a second connection failure, is
                // rethrown. Only the first connection failure gets a refresh and a resend.
                if (!is_connection_failure(failure.kind()) || resent_after_failure) {
                    throw;
                }
                // The node may have failed and a replica taken over its slots.
                topology = refresh(topology, true, &address);
                NodeAddress new_address;
                NodeClient new_node = owner_of(*topology, slot, &new_address);
                // The slot's owner is unchanged or unknown, so resending would hit the same
                // failure; the original failure is rethrown instead.
                if (!new_node || new_address == address) {
                    throw;
                }
                records_.write(spdlog::level::warn, "{} failed ({}); slot {} is now served by {}",
                               address.text(), failure.what(), slot, new_address.text());
                node = std::move(new_node);
                address = new_address;
                resent_after_failure = true;
                continue;
            }
            const std::string& server_text = failure.error().text;
            // CLUSTERDOWN fails at once and is not counted as a redirection.
            if (answer.kind == ClusterAnswer::Kind::cluster_down) {
                throw CommandFailure(FailureKind::unreachable, "Redis Cluster is down",
                                     failure.error());
            }
            // MOVED, ASK and TRYAGAIN all count toward the limit. With max_redirections 32, the
            // 33rd such answer throws.
            if (++redirections > options_.max_redirections) {
                throw CommandFailure(FailureKind::reply, "Too many Redis Cluster redirections",
                                     failure.error());
            }
            records_.write(spdlog::level::debug, "{} answered {}", address.text(), server_text);
            switch (answer.kind) {
                case ClusterAnswer::Kind::moved:
                    // The command did not run: not a failure to retry, a new address.
                    topology = follow_moved(topology, answer.slot, answer.node);
                    node = owner_of(*topology, slot, &address);
                    // The MOVED answer wins for this send, even when the published map names
                    // another owner (for example, a newer map from another caller).
                    if (!node || address != answer.node) {
                        node = client_for(answer.node);
                        address = answer.node;
                    }
                    break;
                case ClusterAnswer::Kind::ask:
                    // For this one command only; the map stays as it is.
                    node = client_for(answer.node);
                    address = answer.node;
                    asking = true;
                    break;
                default: {  // TRYAGAIN: the slot is moving; back to its owner after a pause
                    // The shift stops at 8, so the multiplier never exceeds 256 before the cap
                    // applies.
                    const int pause_ms = std::min(options_.try_again_pause_ms << std::min(try_agains, 8),
                                                  max_try_again_pause_ms);
                    ++try_agains;
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                    NodeAddress owner;
                    // The owner is taken from this call's snapshot, with no fetch. If that slot
                    // has no owner, the resend goes to the same node again.
                    if (NodeClient owner_node = owner_of(*topology, slot, &owner)) {
                        node = std::move(owner_node);
                        address = owner;
                    }
                }
            }
        }
    }
}

std::string ClusterClient::ping() {
    const TopologyPtr topology = current();
    std::string answer = "PONG";
    // Primaries are pinged in map order. A failure thrown by status_or_failure stops the loop, and
    // with no primaries the answer is "PONG".
    for (const NodeClient& node : topology->primaries) {
        std::string reply = status_or_failure(node->ping());
        if (reply != "PONG" && answer == "PONG") {
            answer = std::move(reply);
        }
    }
    return answer;
}

std::string ClusterClient::load_script(const std::string& script_content) {
    const TopologyPtr topology = current();
    std::string digest;
    // Each primary gets the script, and the digest returned is the last primary's. With no
    // primaries, the digest is empty.
    for (const NodeClient& node : topology->primaries) {
        digest = node->load_script(script_content);
    }
    return digest;
}

ScriptResult ClusterClient::eval_sha(const ScriptCall& call) {
    // The slot is taken from the raw keys here, whereas eval_script hashes each key behind its
    // prefix.
    const int slot =
        slot_of_call(call.keys, [](const std::string& key) { return key_slot(key); });
    return route(slot, [&](RedisClient& node, bool asking) {
        return asking ? node.eval_sha_asking(call) : node.eval_sha(call);
    });
}

ScriptResult ClusterClient::eval_script(const ScriptCall& call) {
    const int slot = slot_of_call(
        call.keys, [&](const std::string& key) { return hashed_key_slot(call.key_prefix, key); });
    return route(slot, [&](RedisClient& node, bool asking) {
        return asking ? node.eval_script_asking(call) : node.eval_script(call);
    });
}

}  // namespace vorn
