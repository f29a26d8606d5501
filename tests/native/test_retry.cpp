/*
 * Runs callables through with_retry under the RetryPolicy that core_options builds, checking
 * attempts, pauses and log records. That policy gives three attempts with pauses of 50 then 100
 * ms. Each failure but the last logs a warning, the last logs an error, and the final exception
 * itself is rethrown. A PauseRecorder stands in for the sleep so pauses can be compared.
 * Exceptions outside std::exception and, under a narrow policy, failures other than an unreachable
 * server leave at once and unlogged.
 */
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "client/retry.h"
#include "python/core_client.h"
#include "python/core_logging.h"
#include "temp_log.h"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so a 150.9 ms wait reads 150.
long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // Searching again one character on counts overlapping matches: "aa" occurs twice in "aaa".
    // Counting "\n" counts records, one per line.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

class RetryTest : public ::testing::Test {
protected:
    // Logging writes a set-up record to the temporary file before each test; records() drops that
    // first line.
    void SetUp() override { init_logging(log_.path(), false); }

    // The log without the set-up record.
    std::string records() const {
        const std::string text = log_.contents();
        // With no newline, find gives npos and npos + 1 wraps to 0, so the whole text is returned.
        return text.substr(text.find('\n') + 1);
    }

    TempLog log_;
    // _vorn_core's policy, and records through the default logger.
    const RetryPolicy policy_ = core_options("127.0.0.1", 6379, 1, 200).retry;
    // The LoggingTest case shows these records go to whatever default logger is installed when one
    // is written.
    const Records records_{default_logger_records()};
};

// Records the pauses instead of sleeping them.
struct PauseRecorder {
    // A reference, so the test reads the pauses after with_retry returns.
    std::vector<long>& pauses;
    void operator()(std::chrono::milliseconds pause) const { pauses.push_back(pause.count()); }
};

// Success on the first attempt must leave no pause and no record.
TEST_F(RetryTest, FirstAttemptSucceedsWithoutRecordOrPause) {
    int attempts = 0;
    std::vector<long> pauses;
    const std::string result = with_retry(
        policy_, records_,
        [&] {
            ++attempts;
            return std::string("PONG");
        },
        PauseRecorder{pauses});
    EXPECT_EQ(result, "PONG");
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(records(), "");
}

// One failure gives exactly one warning line naming attempt 1/3, the message and the 50 ms pause.
TEST_F(RetryTest, SecondAttemptSucceedsAfterOneWarningAndFiftyMilliseconds) {
    int attempts = 0;
    std::vector<long> pauses;
    const int result = with_retry(
        policy_, records_,
        [&] {
            if (++attempts == 1) {
                throw std::runtime_error("first failed");
            }
            return 7;
        },
        PauseRecorder{pauses});
    EXPECT_EQ(result, 7);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(pauses, std::vector<long>({50}));
    const std::string text = records();
    EXPECT_EQ(count(text, "\n"), 1u) << text;
    EXPECT_NE(text.find("[vorn] [warning] Attempt 1/3 failed: first failed. Retrying in 50ms..."),
              std::string::npos)
        << text;
}

// The caught exception has the address of the last one thrown, so with_retry rethrows that object
// itself and its type survives. No pause follows the third attempt, and the log holds two warnings
// and one error.
TEST_F(RetryTest, AllAttemptsFailAndTheLastExceptionItselfReachesTheCaller) {
    int attempts = 0;
    const void* last_thrown = nullptr;
    std::vector<long> pauses;
    try {
        with_retry(
            policy_, records_,
            [&]() -> int {
                ++attempts;
                try {
                    throw std::out_of_range("failure " + std::to_string(attempts));
                } catch (const std::exception& error) {
                    last_thrown = &error;
                    throw;
                }
            },
            PauseRecorder{pauses});
        FAIL() << "no exception reached the caller";
    } catch (const std::out_of_range& error) {
        EXPECT_EQ(&error, last_thrown);
        EXPECT_STREQ(error.what(), "failure 3");
    }
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(pauses, std::vector<long>({50, 100}));
    const std::string text = records();
    EXPECT_EQ(count(text, "\n"), 3u) << text;
    EXPECT_NE(text.find("[warning] Attempt 1/3 failed: failure 1. Retrying in 50ms..."),
              std::string::npos);
    EXPECT_NE(text.find("[warning] Attempt 2/3 failed: failure 2. Retrying in 100ms..."),
              std::string::npos);
    EXPECT_NE(text.find("[error] All 3 attempts failed. Final error: failure 3"),
              std::string::npos);
}

// Without a PauseRecorder the real sleep runs, and 50 plus 100 ms gives at least 150 ms.
TEST_F(RetryTest, TheDefaultPauseReallySleeps) {
    int attempts = 0;
    const auto started = Clock::now();
    EXPECT_THROW(with_retry(policy_, records_, [&]() -> int {
                     ++attempts;
                     throw std::runtime_error("down");
                 }),
                 std::runtime_error);
    EXPECT_EQ(attempts, 3);
    EXPECT_GE(elapsed_ms(started), 150);
}

// An int is not a std::exception, so it passes after one attempt with nothing logged.
TEST_F(RetryTest, ANonStandardExceptionPassesAtOnceWithoutRecord) {
    int attempts = 0;
    EXPECT_THROW(with_retry(policy_, records_, [&]() -> int {
                     ++attempts;
                     throw 42;
                 }),
                 int);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(records(), "");
}

// A policy that retries only failures to reach the server: an error reply
// leaves at once and unlogged, an unreachable server is retried with the
// policy's own pauses and attempts.
TEST_F(RetryTest, ANarrowPolicyRetriesOnlyUnreachableServers) {
    // Reply and timeout failures leave after one attempt, unpaused and unlogged, while an
    // unreachable server gets a second attempt after 20 ms. So the only two lines come from that
    // case.
    const RetryPolicy narrow{2, 20, false};
    const Records records_here{default_logger_records()};
    struct Case {
        FailureKind kind;
        int attempts;
        std::vector<long> pauses;
    };
    for (const Case& expected : {Case{FailureKind::reply, 1, {}}, Case{FailureKind::timeout, 1, {}},
                                 Case{FailureKind::unreachable, 2, {20}}}) {
        int attempts = 0;
        std::vector<long> pauses;
        EXPECT_THROW(with_retry(
                         narrow, records_here,
                         [&]() -> int {
                             ++attempts;
                             throw CommandFailure(expected.kind, "failed");
                         },
                         PauseRecorder{pauses}),
                     CommandFailure);
        EXPECT_EQ(attempts, expected.attempts);
        EXPECT_EQ(pauses, expected.pauses);
    }
    const std::string text = records();
    EXPECT_EQ(count(text, "\n"), 2u) << text;
    EXPECT_NE(text.find("[warning] Attempt 1/2 failed: failed. Retrying in 20ms..."),
              std::string::npos);
    EXPECT_NE(text.find("[error] All 2 attempts failed. Final error: failed"), std::string::npos);
}

using LoggingTest = RetryTest;

TEST_F(LoggingTest, ARecordWithoutALoggerIsDroppedQuietly) {
    const std::shared_ptr<spdlog::logger> installed = spdlog::default_logger();
    ASSERT_NE(installed, nullptr);
    // With no default logger the write is dropped without throwing.
    spdlog::set_default_logger(nullptr);
    records_.write(spdlog::level::warn, "nobody listens: {}", 1);
    // Installed again, the same logger writes: the record above would have reached the file.
    spdlog::set_default_logger(installed);
    records_.write(spdlog::level::warn, "listening again: {}", 2);
    // Records may sit in the logger's buffer, so it is flushed before the file is read.
    installed->flush();
    EXPECT_EQ(count(records(), "nobody listens"), 0u);
    EXPECT_EQ(count(records(), "listening again: 2"), 1u);
}

}  // namespace
}  // namespace vorn
