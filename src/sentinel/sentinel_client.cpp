/*
 * Follows a service's primary across failovers. An immutable Primary snapshot is read under
 * state_mutex_, and each call runs on that snapshot's RedisClient. A connection failure or
 * READONLY sends the caller to refresh(), which serializes look-ups under refresh_mutex_ and swaps
 * in a new snapshot. The public calls differ only in the lambda they give route().
 */
#include "sentinel/sentinel_client.h"

#include <stdexcept>
#include <utility>

#include "client/command_replies.h"
#include "client/failure.h"
#include "sentinel/primary_lookup.h"

namespace vorn {

namespace {

// Overrides two node settings whatever the caller gave. Connections open lazily, so making a
// Primary opens nothing.
SentinelOptions with_node_rules(SentinelOptions options) {
    // A READONLY answer must come back at once, to send the call elsewhere,
    // rather than be retried on the demoted server.
    options.node.connect_eagerly = false;
    options.node.retry.retry_every_failure = false;
    return options;
}

// The server is gone, or is no longer the primary.
bool asks_for_another_primary(const CommandFailure& failure) {
    // Any other failure goes back to the caller without a look-up.
    return is_connection_failure(failure.kind()) || failure.code() == ErrorCode::read_only;
}

}  // namespace

// options_ is declared before records_, so records_ gets the validated copy's logger. A failed
// first look-up throws out of the constructor.
SentinelClient::SentinelClient(const SentinelOptions& options)
    : options_(with_node_rules(validated(options))),
      records_(options_.node.logger) {
    primary_ = make_primary(find_primary(options_), Clock::now());
}

SentinelClient::~SentinelClient() { close(); }

// closed_ is set under the lock that current() takes, so no call picks up primary_ after this;
// calls already holding a snapshot keep it.
void SentinelClient::close() noexcept {
    std::lock_guard<std::mutex> lock(*state_mutex_);
    closed_ = true;
    primary_->client->close();
}

SentinelClient::PrimaryPtr SentinelClient::current() const {
    std::lock_guard<std::mutex> lock(*state_mutex_);
    if (closed_) {
        throw std::runtime_error("Client is shutting down");
    }
    return primary_;
}

NodeAddress SentinelClient::primary() const { return current()->address; }

SentinelClient::PrimaryPtr SentinelClient::make_primary(const NodeAddress& address,
                                                        Clock::time_point found_at) const {
    ClientOptions node = options_.node;
    node.host = address.host;
    node.port = address.port;
    auto primary = std::make_shared<Primary>();
    primary->address = address;
    primary->client = std::make_shared<RedisClient>(node);  // opens nothing yet
    primary->found_at = found_at;
    return primary;
}

// For example, with a 1000 ms interval, a snapshot found 400 ms ago is returned unchanged, and
// route then fails the call with its own error.
SentinelClient::PrimaryPtr SentinelClient::refresh(const PrimaryPtr& seen) {
    std::lock_guard<std::mutex> refreshing(*refresh_mutex_);
    const PrimaryPtr in_place = current();
    if (in_place != seen) {
        return in_place;
    }
    const auto now = Clock::now();
    if (now - seen->found_at < std::chrono::milliseconds(options_.refresh_interval_ms)) {
        return seen;
    }
    // The copy shares the old client; it gets a new one only when the address changes.
    auto fresh = std::make_shared<Primary>(*seen);
    fresh->found_at = now;
    try {
        const NodeAddress address = find_primary(options_);
        if (address != seen->address) {
            records_.write(spdlog::level::warn, "Redis Sentinel: the primary of {} is now {} (was {})",
                           options_.service_name, address.text(), seen->address.text());
            fresh = std::const_pointer_cast<Primary>(make_primary(address, now));
        }
    } catch (const CommandFailure& failure) {
        // The same primary, dated now: the next look-up waits the interval.
        records_.write(spdlog::level::warn, "Keeping {} as the primary of {}: {}: {}",
                       seen->address.text(), options_.service_name, failure.what(),
                       failure.detail());
    }
    // If close() ran during the look-up, a new client is closed rather than installed.
    std::lock_guard<std::mutex> lock(*state_mutex_);
    if (closed_) {
        fresh->client->close();
    } else {
        // Calls still under way on the old client keep it alive until they end.
        primary_ = fresh;
    }
    return fresh;
}

template <typename Call>
auto SentinelClient::route(Call&& call) -> decltype(call(std::declval<RedisClient&>())) {
    // At most one retry: the second call sits outside the try, so its failure reaches the caller
    // as is. The retry happens only when refresh gave a different client.
    const PrimaryPtr primary = current();
    try {
        return call(*primary->client);
    } catch (const CommandFailure& failure) {
        if (!asks_for_another_primary(failure)) {
            throw;
        }
        const PrimaryPtr fresh = refresh(primary);
        if (fresh->client != primary->client) {
            return call(*fresh->client);
        }
        if (failure.code() == ErrorCode::read_only) {
            // A demoted primary, and no other named yet: the primary is out of reach.
            throw CommandFailure(FailureKind::unreachable,
                                 "No primary for " + options_.service_name + ": " +
                                     primary->address.text() + " answered READONLY",
                                 failure.detail());
        }
        throw;
    }
}

std::string SentinelClient::ping() {
    return route([](RedisClient& node) { return status_or_failure(node.ping()); });
}

std::string SentinelClient::load_script(const std::string& script_content) {
    return route([&](RedisClient& node) { return node.load_script(script_content); });
}

ScriptResult SentinelClient::eval_sha(const ScriptCall& call) {
    return route([&](RedisClient& node) { return node.eval_sha(call); });
}

ScriptResult SentinelClient::eval_script(const ScriptCall& call) {
    return route([&](RedisClient& node) { return node.eval_script(call); });
}

}  // namespace vorn
