#include <array>
#include <charconv>
#include <cstddef>
#include <vector>

#include "client/connection.h"
#include "client/connection_guard.h"
#include "client/eval_reply.h"
#include "client/failure.h"
#include "client/redis_client.h"

namespace vorn {

namespace {

// Room for any 64-bit value in decimal, "-9223372036854775808" included.
using DecimalText = std::array<char, 20>;

// The EVALSHA argument list. It points into the caller's digest and keys
// without copying them; the decimal texts live in a vector sized once up
// front, so the pointers taken into it never move.
class EvalshaCommand {
public:
    EvalshaCommand(const std::string& script_sha, const std::vector<std::string>& keys,
                   const std::vector<long long>& args)
        : decimals_(1 + args.size()) {
        const std::size_t argc = 3 + keys.size() + args.size();
        argv_.reserve(argc);
        lengths_.reserve(argc);
        add("EVALSHA", 7);
        add(script_sha.data(), script_sha.size());
        add_decimal(decimals_[0], static_cast<unsigned long long>(keys.size()));
        for (const std::string& key : keys) {
            add(key.data(), key.size());
        }
        for (std::size_t index = 0; index < args.size(); ++index) {
            add_decimal(decimals_[index + 1], args[index]);
        }
    }

    // The pointers in argv_ point into decimals_: a copy or a move would
    // keep pointing into the original.
    EvalshaCommand(const EvalshaCommand&) = delete;
    EvalshaCommand& operator=(const EvalshaCommand&) = delete;
    EvalshaCommand(EvalshaCommand&&) = delete;
    EvalshaCommand& operator=(EvalshaCommand&&) = delete;

    int argc() const { return static_cast<int>(argv_.size()); }
    const char* const* argv() const { return argv_.data(); }
    const std::size_t* lengths() const { return lengths_.data(); }

private:
    void add(const char* bytes, std::size_t length) {
        argv_.push_back(bytes);
        lengths_.push_back(length);
    }

    template <typename Integer>
    void add_decimal(DecimalText& text, Integer value) {
        const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
        add(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
    }

    std::vector<DecimalText> decimals_;
    std::vector<const char*> argv_;
    std::vector<std::size_t> lengths_;
};

}  // namespace

std::vector<long long> RedisClient::eval_sha(const std::string& script_sha,
                                             const std::vector<std::string>& keys,
                                             const std::vector<long long>& args) {
    // Only counts and the digest: keys and arguments may identify users.
    records_.write(spdlog::level::debug, "eval_sha: keys={}, args={}, sha={}", keys.size(), args.size(),
        script_sha);
    return run([&] {
        ConnectionGuard lease(*this);
        const EvalshaCommand command(script_sha, keys, args);
        const ReplyPtr reply =
            send_command(lease, command.argc(), command.argv(), command.lengths(),
                         "Redis EVALSHA command failed (Network error?)");
        return decode_eval_reply(*reply);
    });
}

std::vector<long long> RedisClient::eval_sha_asking(const std::string& script_sha,
                                                    const std::vector<std::string>& keys,
                                                    const std::vector<long long>& args) {
    records_.write(spdlog::level::debug, "eval_sha after ASKING: keys={}, args={}, sha={}",
                   keys.size(), args.size(), script_sha);
    return run([&] {
        static const char* const asking_argv[] = {"ASKING"};
        static const std::size_t asking_lengths[] = {6};
        ConnectionGuard lease(*this);
        const EvalshaCommand command(script_sha, keys, args);
        const ReplyPtr asked = send_command(lease, 1, asking_argv, asking_lengths,
                                            "Redis ASKING command failed (Network error?)");
        if (asked->type == REDIS_REPLY_ERROR) {
            throw CommandFailure(FailureKind::reply,
                                 "ASKING error: " + std::string(asked->str, asked->len));
        }
        // The node honours ASKING for the next command on this connection only.
        const ReplyPtr reply =
            send_command(lease, command.argc(), command.argv(), command.lengths(),
                         "Redis EVALSHA command failed (Network error?)");
        return decode_eval_reply(*reply);
    });
}

}  // namespace vorn
