// What a failed command says about the cluster, read from its error reply's
// code: a redirection (MOVED, ASK), a request to try again shortly
// (TRYAGAIN), a cluster that cannot serve (CLUSTERDOWN), or nothing (any
// other failure). Pure functions; never throw but std::bad_alloc.
#pragma once

#include <string>

#include "client/failure.h"
#include "cluster/slot_map.h"

namespace vorn {

struct ClusterAnswer {
    enum class Kind { other, moved, ask, try_again, cluster_down };
    Kind kind = Kind::other;
    int slot = -1;
    NodeAddress node;  // where MOVED and ASK send the command
};

// answering_host stands in for the host of a redirection that leaves it out
// (the cluster does not know the node's address, so it is the answering one's).
ClusterAnswer cluster_answer_of(const CommandFailure& failure, const std::string& answering_host);

}  // namespace vorn
