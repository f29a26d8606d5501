// A limiter's check, planned once per set of limits and then made with one
// call: the plan holds the script that checks those limits, the start of each
// limit's key text (the identity ends it) and the limits' own arguments; a
// check adds the identity, its key prefix and its four numbers (clock, cost,
// mode, token), runs the script with eval_script and decodes the reply into
// a CheckOutcome. The same plan serves the blocking clients (run_check) and
// the async one (CheckDecoding, a Completion that decodes before it hands on).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/completion.h"
#include "client/script_call.h"

namespace vorn {

struct CheckPlan {
    std::string sha;
    std::string text;
    std::vector<std::string> key_starts;
    ScriptArgs limit_args;
};

// The numbers every check sends ahead of its limits' arguments.
struct CheckNumbers {
    long long clock;  // microseconds since 1970, or -1 for the server's clock
    long long cost;
    long long mode;
    long long token;
};

// The script's reply: whether the check is allowed, which of the plan's
// limits the figures describe (from 0), and the figures.
struct CheckOutcome {
    bool allowed;
    std::size_t limit_index;
    long long remaining;
    std::optional<double> retry_after_seconds;  // none when allowed or never
    double reset_after_seconds;
    bool shadow_denied;
};

// One check's keys and arguments, owned while its call runs.
class CheckCall {
public:
    CheckCall(const CheckPlan& plan, std::string_view identity, const CheckNumbers& numbers);

    ScriptCall script_call(std::string_view key_prefix) const {
        return ScriptCall{plan_.sha, keys_, args_, plan_.text, key_prefix};
    }

private:
    const CheckPlan& plan_;
    ScriptKeys keys_;
    ScriptArgs args_;
};

// Throws CommandFailure (of kind reply) for a reply of another shape: a
// mistake that no policy hides.
CheckOutcome decode_check_reply(const std::vector<long long>& reply, std::size_t limit_count);

// A check on a blocking client (any with ScriptClient's eval_script).
template <typename Client>
CheckOutcome run_check(Client& client, const CheckPlan& plan, std::string_view identity,
                       std::string_view key_prefix, const CheckNumbers& numbers) {
    const CheckCall call(plan, identity, numbers);
    return decode_check_reply(client.eval_script(call.script_call(key_prefix)),
                              plan.key_starts.size());
}

// Receives an async check's reply and hands its decoding (or the failure) on.
class CheckDecoding final : public Completion<std::vector<long long>> {
public:
    CheckDecoding(std::size_t limit_count, std::unique_ptr<Completion<CheckOutcome>> next)
        : limit_count_(limit_count), next_(std::move(next)) {}

    void succeed(std::vector<long long> reply) noexcept override;
    void fail(const CommandFailure& failure) noexcept override { next_->fail(failure); }
    bool abandoned() const noexcept override { return next_->abandoned(); }

private:
    std::size_t limit_count_;
    std::unique_ptr<Completion<CheckOutcome>> next_;
};

}  // namespace vorn
