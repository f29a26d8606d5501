/*
 * Turns a plan, an identity and a check's numbers into one script call's keys and arguments, and
 * turns the script's six-number reply into a CheckOutcome. Any reply of another shape raises
 * CommandFailure of kind reply, carrying every number received. CheckDecoding calls the same
 * decoder for async checks and passes either the outcome or a failure to the next completion, so
 * that completion hears exactly once.
 */
#include "limiter/limit_check.h"

#include <string>

#include "client/failure.h"

namespace vorn {

namespace {

constexpr double microseconds_per_second = 1e6;
// allowed, the limit's number (from 1), remaining, retry after and reset
// after (microseconds; a negative retry: none), shadow denied.
constexpr std::size_t reply_length = 6;

[[noreturn]] void unexpected(const std::vector<long long>& reply) {
    std::string text = "vorn: unexpected reply from the check script: [";
    for (std::size_t index = 0; index < reply.size(); ++index) {
        text += (index ? ", " : "") + std::to_string(reply[index]);
    }
    throw CommandFailure(FailureKind::reply, text + "]");
}

}  // namespace

// Only a reference to plan is kept, so the plan must outlive this call and every ScriptCall built
// from it.
CheckCall::CheckCall(const CheckPlan& plan, std::string_view identity,
                     const CheckNumbers& numbers)
    : plan_(plan) {
    keys_.reserve(plan.key_starts.size());
    for (const std::string& start : plan.key_starts) {
        std::string key;
        key.reserve(start.size() + identity.size());
        key.append(start).append(identity);
        keys_.push_back(std::move(key));
    }
    args_.reserve(4 + plan.limit_args.size());
    // The order is the script's: the four numbers first, then the limits' own arguments.
    args_.insert(args_.end(), {numbers.clock, numbers.cost, numbers.mode, numbers.token});
    args_.insert(args_.end(), plan.limit_args.begin(), plan.limit_args.end());
}

CheckOutcome decode_check_reply(const std::vector<long long>& reply, std::size_t limit_count) {
    // reply[1] counts from 1 and must name one of limit_count limits; it is cast to unsigned only
    // once it is known to be at least 1.
    if (reply.size() != reply_length || reply[1] < 1 ||
        static_cast<unsigned long long>(reply[1]) > limit_count) {
        unexpected(reply);
    }
    const long long retry = reply[3];
    // With three limits, [1, 2, 7, -1, 2500000, 0] decodes as allowed, index 1, 7 remaining, no
    // retry, reset after 2.5 s, not shadow denied.
    return CheckOutcome{reply[0] == 1,
                        static_cast<std::size_t>(reply[1] - 1),
                        reply[2],
                        retry < 0 ? std::nullopt
                                  : std::optional<double>(static_cast<double>(retry) /
                                                          microseconds_per_second),
                        static_cast<double>(reply[4]) / microseconds_per_second,
                        reply[5] == 1};
}

void CheckDecoding::succeed(std::vector<long long> reply) noexcept {
    std::optional<CheckOutcome> outcome;
    try {
        // succeed is noexcept, so every exception from decoding becomes a failure handed to next_.
        outcome = decode_check_reply(reply, limit_count_);
    } catch (const CommandFailure& failure) {
        next_->fail(failure);
        return;
    } catch (...) {
        next_->fail(CommandFailure(FailureKind::reply, "vorn: the check's reply could not be read"));
        return;
    }
    next_->succeed(*outcome);
}

}  // namespace vorn
