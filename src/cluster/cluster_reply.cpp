/*
 * Turns a failed command into the cluster answer that route() acts on, reading only the error
 * reply's code and redirection fields.
 */
#include "cluster/cluster_reply.h"

namespace vorn {

ClusterAnswer cluster_answer_of(const CommandFailure& failure, const std::string& answering_host) {
    ClusterAnswer answer;
    // Timeouts and lost connections carry no error reply, so they come back as other, with slot
    // -1.
    if (failure.kind() != FailureKind::reply) {
        return answer;
    }
    const ReplyError& error = failure.error();
    switch (error.code) {
        case ErrorCode::moved:
        case ErrorCode::ask:
            answer.kind = error.code == ErrorCode::moved ? ClusterAnswer::Kind::moved
                                                         : ClusterAnswer::Kind::ask;
            answer.slot = error.slot;
            // A redirection with no host means the answering node's own host.
            answer.node.host = error.host.empty() ? answering_host : error.host;
            answer.node.port = error.port;
            break;
        case ErrorCode::try_again:
            answer.kind = ClusterAnswer::Kind::try_again;
            break;
        case ErrorCode::cluster_down:
            answer.kind = ClusterAnswer::Kind::cluster_down;
            break;
        default:
            break;
    }
    return answer;
}

}  // namespace vorn
