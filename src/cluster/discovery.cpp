#include "cluster/discovery.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "client/connector.h"
#include "client/failure.h"
#include "client/hiredis_handles.h"
#include "client/reply_deadline.h"
#include "client/reply_nesting.h"

namespace vorn {

namespace {

// Nodes asked at once at most.
constexpr std::size_t max_nodes_asked_at_once = 8;
// A node that has not answered within this is joined by the next one: a
// healthy node answers in a few milliseconds, so the first listed that does
// gives the map, and each hung node costs this much rather than its timeouts.
constexpr auto next_node_after = std::chrono::milliseconds(50);

// What the nodes asked so far have said, shared by the threads asking them.
// Once a map is found the others are cut short: their sockets are shut down
// (under the mutex, so that a number is never shut down after its connection
// was freed and the number reused).
class Answers {
public:
    // A connection being asked, to be shut down if another node answers first.
    bool watch(int socket) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (map_) {
            return false;
        }
        sockets_.insert(socket);
        return true;
    }
    void unwatch(int socket) {
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.erase(socket);
    }
    void asking() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++outstanding_;
    }
    void map(SlotMap found) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!map_) {
            map_ = std::move(found);
            for (const int socket : sockets_) {
                ::shutdown(socket, SHUT_RDWR);
            }
        }
        answered_locked();
    }
    void failure(std::size_t index, std::string reason, bool answered) {
        std::lock_guard<std::mutex> lock(mutex_);
        reasons_.emplace(index, std::move(reason));
        any_answered_ = any_answered_ || answered;
        answered_locked();
    }
    // Whether to ask the next node: waits until a map is found (false), or
    // every node asked has failed, or the last one asked has had its time
    // and fewer than the most at once are out.
    bool next_turn() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, next_node_after, [this] { return map_ || outstanding_ == 0; });
        changed_.wait(lock, [this] { return map_ || outstanding_ < max_nodes_asked_at_once; });
        return !map_;
    }
    // Waits for a map, or for every node asked to have failed.
    void settle() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return map_ || outstanding_ == 0; });
    }

    // Read once every asking thread has ended.
    std::optional<SlotMap> map_;
    std::map<std::size_t, std::string> reasons_;  // by the candidate's place in the list
    bool any_answered_ = false;

private:
    void answered_locked() {
        --outstanding_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int> sockets_;
    std::size_t outstanding_ = 0;
};

// Joins its threads on every way out.
class Threads {
public:
    Threads() = default;
    ~Threads() {
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    Threads(Threads&&) = delete;
    Threads& operator=(Threads&&) = delete;

    // Runs work on a thread of its own, or here when none is to be had.
    template <typename Work>
    void start(Work work) {
        try {
            threads_.emplace_back(work);
        } catch (const std::system_error&) {
            work();
        }
    }

private:
    std::vector<std::thread> threads_;
};

ReplyPtr cluster_command(redisContext& connection, const char* subcommand, int timeout_ms) {
    const char* argv[] = {"CLUSTER", subcommand};
    const std::size_t lengths[] = {7, std::char_traits<char>::length(subcommand)};
    ReplyPtr reply = command_within(connection, 2, argv, lengths, Deadline(timeout_ms));
    if (!reply) {
        throw CommandFailure(connection.err == REDIS_ERR_TIMEOUT ? FailureKind::timeout
                                                                 : FailureKind::unreachable,
                             "connection lost", reply_error_text(connection));
    }
    return reply;
}

std::string error_text(const redisReply& reply) { return std::string(reply.str, reply.len); }

SlotMap ask_connected(redisContext& connection, const ClientOptions& options) {
    const int timeout_ms = options.reply_timeout_ms;
    ReplyPtr reply = cluster_command(connection, "SHARDS", timeout_ms);
    if (reply->type != REDIS_REPLY_ERROR) {
        return slot_map_from_shards(*reply, options.host, options.tls.enabled);
    }
    // Servers before 7.0 know CLUSTER SLOTS alone.
    const std::string shards_error = error_text(*reply);
    reply = cluster_command(connection, "SLOTS", timeout_ms);
    if (reply->type == REDIS_REPLY_ERROR) {
        throw CommandFailure(FailureKind::reply, shards_error, error_text(*reply));
    }
    return slot_map_from_slots(*reply, options.host);
}

SlotMap ask_node(const ClientOptions& options, Answers& answers) {
    const Connector connector(options);
    const ContextPtr connection = connector.open();
    const int socket = connection->fd;
    if (!answers.watch(socket)) {
        throw CommandFailure(FailureKind::unreachable, "another node answered first");
    }
    try {
        SlotMap map = ask_connected(*connection, options);
        answers.unwatch(socket);
        return map;
    } catch (...) {
        answers.unwatch(socket);
        throw;
    }
}

void ask_candidate(const ClientOptions& node_options, const NodeAddress& candidate,
                   std::size_t index, Answers& answers) {
    ClientOptions options = node_options;
    options.host = candidate.host;
    options.port = candidate.port;
    try {
        SlotMap map = ask_node(options, answers);
        if (map.serves_any_slot()) {
            answers.map(std::move(map));
            return;
        }
        answers.failure(index, "no slot is served", true);
    } catch (const CommandFailure& failure) {
        answers.failure(index, failure.detail().empty() ? failure.what() : failure.detail(),
                        failure.kind() == FailureKind::reply);
    } catch (const std::exception& error) {
        answers.failure(index, error.what(), true);
    }
}

}  // namespace

SlotMap fetch_slot_map(const ClientOptions& node_options,
                       const std::vector<NodeAddress>& candidates) {
    Answers answers;
    {
        Threads askers;  // joined before the answers are read
        for (std::size_t index = 0; index < candidates.size(); ++index) {
            if (index > 0 && !answers.next_turn()) {
                break;
            }
            answers.asking();
            askers.start([&node_options, &candidates, &answers, index] {
                ask_candidate(node_options, candidates[index], index, answers);
            });
        }
        answers.settle();
    }
    if (answers.map_) {
        return std::move(*answers.map_);
    }
    std::string reasons;
    for (const auto& [index, reason] : answers.reasons_) {
        reasons += (reasons.empty() ? "" : "; ") + candidates[index].text() + ": " + reason;
    }
    throw CommandFailure(answers.any_answered_ ? FailureKind::reply : FailureKind::unreachable,
                         "Redis Cluster slot map unavailable", reasons);
}

}  // namespace vorn
