// The floor for any blocking client: one hiredis connection sending the same
// command in a loop, with nothing else per call (no pool, no retry, no log, no
// decoding beyond checking the reply type). Prints the mean nanoseconds per
// call of the timed loop. Used only by the benchmark.
//
//   vorn_bench_floor PORT CALLS ping
//   vorn_bench_floor PORT CALLS evalsha SHA KEY ARG...
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct ContextDeleter {
    void operator()(redisContext* context) const noexcept { redisFree(context); }
};
struct ReplyDeleter {
    void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Warm-up calls before the timed loop: the connection's buffers and the
// server's script lookup are hot by then, as they are for the other clients.
constexpr int warm_up_calls = 500;

int usage() {
    std::fprintf(stderr,
                 "usage: vorn_bench_floor PORT CALLS ping\n"
                 "       vorn_bench_floor PORT CALLS evalsha SHA KEY ARG...\n");
    return 2;
}

bool send_once(redisContext& connection, std::vector<const char*>& argv,
               const std::vector<std::size_t>& lengths) {
    const ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(
        &connection, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (reply && reply->type == REDIS_REPLY_ERROR) {
        std::fprintf(stderr, "error reply: %s\n", reply->str);
        return false;
    }
    return reply != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return usage();
    }
    const int port = std::atoi(argv[1]);
    const long calls = std::atol(argv[2]);
    const char* mode = argv[3];

    // The command's argument list is built once; every call sends the same bytes.
    std::vector<const char*> command;
    if (std::strcmp(mode, "ping") == 0 && argc == 4) {
        command = {"PING"};
    } else if (std::strcmp(mode, "evalsha") == 0 && argc >= 6) {
        command = {"EVALSHA", argv[4], "1"};
        for (int index = 5; index < argc; ++index) {
            command.push_back(argv[index]);
        }
    } else {
        return usage();
    }
    std::vector<std::size_t> lengths;
    for (const char* argument : command) {
        lengths.push_back(std::strlen(argument));
    }

    const ContextPtr connection(redisConnect("127.0.0.1", port));
    if (!connection || connection->err != 0) {
        std::fprintf(stderr, "connect failed: %s\n", connection ? connection->errstr : "no memory");
        return 1;
    }
    for (int call = 0; call < warm_up_calls; ++call) {
        if (!send_once(*connection, command, lengths)) {
            std::fprintf(stderr, "command failed during warm-up: %s\n", connection->errstr);
            return 1;
        }
    }

    const auto started = std::chrono::steady_clock::now();
    for (long call = 0; call < calls; ++call) {
        if (!send_once(*connection, command, lengths)) {
            std::fprintf(stderr, "command failed: %s\n", connection->errstr);
            return 1;
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const double nanoseconds = std::chrono::duration<double, std::nano>(elapsed).count();
    std::printf("%.1f\n", nanoseconds / static_cast<double>(calls));
    return 0;
}
