#include "cluster/cluster_reply.h"

#include <charconv>

#include "cluster/key_slot.h"

namespace vorn {

namespace {

constexpr std::string_view script_error_prefix = "Lua error: ";

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

bool parse_int(std::string_view text, int& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "<slot> <host>:<port>"; the host may be empty, or an IPv6 address with
// colons of its own, so the port follows the last colon.
bool parse_redirection(std::string_view rest, const std::string& answering_host,
                       ClusterAnswer& answer) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos || !parse_int(rest.substr(0, space), answer.slot) ||
        answer.slot < 0 || answer.slot >= cluster_slot_count) {
        return false;
    }
    const std::string_view where = rest.substr(space + 1);
    const std::size_t colon = where.rfind(':');
    if (colon == std::string_view::npos || !parse_int(where.substr(colon + 1), answer.node.port) ||
        answer.node.port < 1 || answer.node.port > 65535) {
        return false;
    }
    const std::string_view host = where.substr(0, colon);
    answer.node.host = host.empty() ? answering_host : std::string(host);
    return true;
}

}  // namespace

std::string_view server_error_text(const CommandFailure& failure) {
    const std::string_view text = failure.what();
    return starts_with(text, script_error_prefix) ? text.substr(script_error_prefix.size())
                                                  : std::string_view{};
}

ClusterAnswer cluster_answer_of(const CommandFailure& failure, const std::string& answering_host) {
    ClusterAnswer answer;
    if (failure.kind() != FailureKind::reply) {
        return answer;
    }
    const std::string_view text = server_error_text(failure);
    if (starts_with(text, "MOVED ")) {
        if (parse_redirection(text.substr(6), answering_host, answer)) {
            answer.kind = ClusterAnswer::Kind::moved;
        }
    } else if (starts_with(text, "ASK ")) {
        if (parse_redirection(text.substr(4), answering_host, answer)) {
            answer.kind = ClusterAnswer::Kind::ask;
        }
    } else if (starts_with(text, "TRYAGAIN")) {
        answer.kind = ClusterAnswer::Kind::try_again;
    } else if (starts_with(text, "CLUSTERDOWN")) {
        answer.kind = ClusterAnswer::Kind::cluster_down;
    }
    return answer;
}

}  // namespace vorn
