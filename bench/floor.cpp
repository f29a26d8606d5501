// The floor for any blocking client: one hiredis connection sending the same
// command in a loop, with nothing else per call (no pool, no retry, no log, no
// decoding beyond checking the reply type). Prints the mean nanoseconds per
// call of the timed loop, after a warm-up. Used only by the benchmark.
//
//   vorn_bench_floor PORT CALLS ping
//   vorn_bench_floor PORT CALLS evalsha SHA KEY ARG...
//   vorn_bench_floor PORT CALLS evalsha_design LOG_FILE SHA KEY ARG...
//
// evalsha_design adds, per call, the two system calls that the client's design
// requires besides the round trip: the idle check of the connection (poll) and
// one log line of a record's length written and flushed to LOG_FILE. It is the
// floor of this design, without any of the client's own work.
#include <hiredis/hiredis.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ContextDeleter {
    void operator()(redisContext* context) const noexcept { redisFree(context); }
};
struct ReplyDeleter {
    void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Warm-up calls before the timed loop: the connection's buffers and the
// server's script lookup are hot by then, as they are for the other clients.
constexpr int warm_up_calls = 500;

// A line as long as the client's record for one EVALSHA.
const std::string log_line =
    "[2026-01-01 00:00:00.000] [vorn] [debug] eval_sha: keys=1, args=2, "
    "sha=0000000000000000000000000000000000000000\n";

int usage() {
    std::fprintf(stderr,
                 "usage: vorn_bench_floor PORT CALLS ping\n"
                 "       vorn_bench_floor PORT CALLS evalsha SHA KEY ARG...\n"
                 "       vorn_bench_floor PORT CALLS evalsha_design LOG_FILE SHA KEY ARG...\n");
    return 2;
}

bool send_once(redisContext& connection, std::vector<const char*>& argv,
               const std::vector<std::size_t>& lengths) {
    const ReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(&connection, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (reply && reply->type == REDIS_REPLY_ERROR) {
        std::fprintf(stderr, "error reply: %s\n", reply->str);
        return false;
    }
    return reply != nullptr;
}

// The design's two extra system calls; the result is only there to be used.
bool design_extras(redisContext& connection, std::FILE* log) {
    pollfd descriptor{connection.fd, POLLIN, 0};
    const bool readable = ::poll(&descriptor, 1, 0) > 0;
    std::fwrite(log_line.data(), 1, log_line.size(), log);
    std::fflush(log);
    return !readable;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return usage();
    }
    const int port = std::atoi(argv[1]);
    const long calls = std::atol(argv[2]);
    const std::string mode = argv[3];

    // The command's argument list is built once; every call sends the same bytes.
    std::vector<const char*> command;
    FilePtr log;
    int first_script_argument = 4;
    if (mode == "ping" && argc == 4) {
        command = {"PING"};
    } else if (mode == "evalsha_design" && argc >= 7) {
        log.reset(std::fopen(argv[4], "a"));
        if (!log) {
            std::perror(argv[4]);
            return 1;
        }
        first_script_argument = 5;
    } else if (mode != "evalsha" || argc < 6) {
        return usage();
    }
    if (mode != "ping") {
        command = {"EVALSHA", argv[first_script_argument], "1"};
        for (int index = first_script_argument + 1; index < argc; ++index) {
            command.push_back(argv[index]);
        }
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
    const auto one_call = [&] {
        return (!log || design_extras(*connection, log.get())) &&
               send_once(*connection, command, lengths);
    };
    for (int call = 0; call < warm_up_calls; ++call) {
        if (!one_call()) {
            std::fprintf(stderr, "command failed during warm-up: %s\n", connection->errstr);
            return 1;
        }
    }

    const auto started = std::chrono::steady_clock::now();
    for (long call = 0; call < calls; ++call) {
        if (!one_call()) {
            std::fprintf(stderr, "command failed: %s\n", connection->errstr);
            return 1;
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const double nanoseconds = std::chrono::duration<double, std::nano>(elapsed).count();
    std::printf("%.1f\n", nanoseconds / static_cast<double>(calls));
    return 0;
}
