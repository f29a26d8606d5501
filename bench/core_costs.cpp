// The native client's costs without Python: a loop of RedisClient::eval_script
// from C++, and the parts of one call measured alone (hashing one key, one
// flushed log record and the same without its flush, taking the logger's
// owning reference, the idle check on a connection). Prints the mean
// nanoseconds per operation of the timed loop, after a warm-up. Used by the
// benchmark and the profile; never by the tests.
//
//   vorn_bench_core eval_script CALLS PORT LOG_FILE SHA SCRIPT KEY_PREFIX KEY ARG...
//   vorn_bench_core sha256 CALLS KEY
//   vorn_bench_core log CALLS LOG_FILE SHA
//   vorn_bench_core log_unflushed CALLS LOG_FILE SHA
//   vorn_bench_core logger_ref CALLS LOG_FILE
//   vorn_bench_core poll CALLS
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "client/redis_client.h"
#include "hash/sha256.h"
#include "logging/records.h"
#include "python/core_client.h"
#include "python/core_logging.h"

namespace {

constexpr long warm_up_calls = 500;

// Keeps the optimiser from dropping work whose result is otherwise unused.
volatile unsigned char sink;

template <typename Operation>
double nanoseconds_per_call(long calls, Operation&& operation) {
    for (long call = 0; call < warm_up_calls; ++call) {
        operation();
    }
    const auto started = std::chrono::steady_clock::now();
    for (long call = 0; call < calls; ++call) {
        operation();
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls);
}

double run_eval_script(int argc, char** argv, long calls) {
    const int port = std::atoi(argv[3]);
    const std::string log_file = argv[4], sha = argv[5], script = argv[6], prefix = argv[7];
    const std::vector<std::string> keys = {argv[8]};
    std::vector<long long> args;
    for (int index = 9; index < argc; ++index) {
        args.push_back(std::atoll(argv[index]));
    }
    vorn::CoreClient client("127.0.0.1", port, 1, 200, log_file, false);
    // The call is made anew each time, as a binding makes it per request.
    return nanoseconds_per_call(calls, [&] {
        sink = static_cast<unsigned char>(
            client.eval_script(vorn::ScriptCall{sha, keys, args, script, prefix})[0]);
    });
}

double run_sha256(const std::string& key, long calls) {
    return nanoseconds_per_call(calls, [&] { sink = vorn::sha256_hex(key)[0]; });
}

// The very record eval_sha writes for one key and two arguments; unflushed, the
// same record without the write(2) that follows each record in the client.
double run_log(const std::string& log_file, const std::string& sha, long calls, bool flushed) {
    vorn::init_logging(log_file, false);
    if (!flushed) {
        spdlog::flush_on(spdlog::level::off);
    }
    const std::vector<std::string> keys(1);
    const std::vector<long long> args(2);
    const vorn::Records records(vorn::default_logger_records());
    return nanoseconds_per_call(calls, [&] {
        records.write(spdlog::level::debug, "eval_sha: keys={}, args={}, sha={}", keys.size(),
                      args.size(), sha);
    });
}

// What each record pays to keep the logger alive while it is written.
double run_logger_ref(const std::string& log_file, long calls) {
    vorn::init_logging(log_file, false);
    return nanoseconds_per_call(calls, [] {
        const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
        sink = static_cast<unsigned char>(logger->level());
    });
}

// The check that every command makes before it is sent, on an idle socket.
double run_poll(long calls) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    const double result = nanoseconds_per_call(calls, [&] {
        pollfd descriptor{sockets[0], POLLIN, 0};
        sink = static_cast<unsigned char>(::poll(&descriptor, 1, 0));
    });
    ::close(sockets[0]);
    ::close(sockets[1]);
    return result;
}

int usage() {
    std::fprintf(stderr, "usage: see the head of bench/core_costs.cpp\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    const long calls = std::atol(argv[2]);
    double result = 0;
    if (mode == "eval_script" && argc >= 9) {
        result = run_eval_script(argc, argv, calls);
    } else if (mode == "sha256" && argc == 4) {
        result = run_sha256(argv[3], calls);
    } else if ((mode == "log" || mode == "log_unflushed") && argc == 5) {
        result = run_log(argv[3], argv[4], calls, mode == "log");
    } else if (mode == "logger_ref" && argc == 4) {
        result = run_logger_ref(argv[3], calls);
    } else if (mode == "poll" && argc == 3) {
        result = run_poll(calls);
    } else {
        return usage();
    }
    std::printf("%.1f\n", result);
    return 0;
}
