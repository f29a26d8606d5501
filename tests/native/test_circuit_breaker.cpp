/*
 * Tests CircuitBreaker through its call protocol: enter() before a call, then failed(), answered()
 * or abandoned() with the value enter() returned. Timing comes from real sleeps against a 400 ms
 * window and a 100 ms cooldown. It also comes from start times placed in the past for a call that
 * has already waited. refuses() tells whether the breaker is open by whether enter() throws.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "client/circuit_breaker.h"

namespace vorn {
namespace {

using Clock = CircuitBreaker::Clock;
using std::chrono::milliseconds;

// Long enough that scheduling noise on a loaded machine cannot fake a window.
constexpr int window_ms = 400;
constexpr int cooldown_ms = 100;

void wait_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// A call that gets in is handed straight back as abandoned, so the check itself records no failure
// or answer.
bool refuses(CircuitBreaker& breaker) {
    try {
        breaker.abandoned(breaker.enter());
        return false;
    } catch (const CommandFailure& failure) {
        EXPECT_EQ(failure.kind(), FailureKind::unreachable);
        return true;
    }
}

// A call that fails at once, as a refused connect does.
void fail_now(CircuitBreaker& breaker, FailureKind kind = FailureKind::unreachable) {
    breaker.failed(kind, breaker.enter(), Clock::now());
}

TEST(CircuitBreaker, AHiccupMetByManyCallsAtOnceDoesNotOpenIt) {
    // All 1000 failures, alternating timeout and unreachable, land at the very start of a 10 s
    // window, so the window never elapses.
    CircuitBreaker breaker({10000, cooldown_ms});
    for (int call = 0; call < 1000; ++call) {
        fail_now(breaker, call % 2 ? FailureKind::timeout : FailureKind::unreachable);
    }
    EXPECT_FALSE(refuses(breaker));
}

TEST(CircuitBreaker, OpensOnceFailuresHaveLastedTheWindowWithNothingAnswered) {
    CircuitBreaker breaker({window_ms, cooldown_ms});
    fail_now(breaker);
    fail_now(breaker);
    EXPECT_FALSE(refuses(breaker));
    // Five ms past the window since the first failure, one more failure opens the breaker.
    wait_ms(window_ms + 5);
    fail_now(breaker);
    EXPECT_TRUE(refuses(breaker));
}

TEST(CircuitBreaker, AnAnswerInBetweenStartsTheWindowAgain) {
    CircuitBreaker breaker({window_ms, cooldown_ms});
    fail_now(breaker);
    // The two waits of 5/8 of the window (250 ms each) add up to 500 ms, past the 400 ms window.
    // Neither gap alone reaches it, because the reply in between restarted the window.
    wait_ms(window_ms * 5 / 8);
    // An error reply is an answer too.
    fail_now(breaker, FailureKind::reply);
    fail_now(breaker);
    wait_ms(window_ms * 5 / 8);
    fail_now(breaker);
    EXPECT_FALSE(refuses(breaker));
}

TEST(CircuitBreaker, ACallThatWaitedTheWholeWindowInVainOpensItAtOnce) {
    CircuitBreaker breaker({window_ms, cooldown_ms});
    // The call's start is set a full window back, so its single failure already spans the window.
    const Clock::time_point started = Clock::now() - milliseconds(window_ms);
    breaker.failed(FailureKind::timeout, breaker.enter(), started);
    EXPECT_TRUE(refuses(breaker));
}

TEST(CircuitBreaker, LetsOneProbeThroughPerCooldownAndItsAnswerClosesIt) {
    CircuitBreaker breaker({window_ms, cooldown_ms});
    breaker.failed(FailureKind::unreachable, breaker.enter(), Clock::now() - milliseconds(window_ms));
    EXPECT_TRUE(refuses(breaker));
    wait_ms(cooldown_ms + 10);
    const bool probe = breaker.enter();
    EXPECT_TRUE(probe);
    EXPECT_TRUE(refuses(breaker));  // while the probe is out
    breaker.answered(probe);
    // Once the probe has answered, enter() returns false: calls go through as ordinary ones, not
    // as probes.
    EXPECT_FALSE(breaker.enter());
    // Closed, and the window starts afresh.
    fail_now(breaker);
    EXPECT_FALSE(refuses(breaker));
}

TEST(CircuitBreaker, AFailedProbeKeepsItOpenAndAnAbandonedOneFreesTheProbe) {
    CircuitBreaker breaker({window_ms, cooldown_ms});
    breaker.failed(FailureKind::unreachable, breaker.enter(), Clock::now() - milliseconds(window_ms));
    wait_ms(cooldown_ms + 10);
    // The probe fails, so the cooldown starts over and the breaker refuses again.
    breaker.failed(FailureKind::timeout, breaker.enter(), Clock::now());
    EXPECT_TRUE(refuses(breaker));
    wait_ms(cooldown_ms + 10);
    // Abandoning the probe neither closes nor reopens the breaker, and the next enter() is let
    // through at once as a new probe.
    breaker.abandoned(breaker.enter());
    EXPECT_TRUE(breaker.enter());
}

TEST(CircuitBreaker, RefusesACallThatEnteredClosedOnceItHasOpened) {
    CircuitBreaker breaker({window_ms, cooldown_ms});
    EXPECT_FALSE(breaker.enter());
    EXPECT_NO_THROW(breaker.refuse_if_open());
    // false because this call entered while the breaker was closed, not as a probe.
    breaker.failed(FailureKind::timeout, false, Clock::now() - milliseconds(window_ms));
    EXPECT_THROW(breaker.refuse_if_open(), CommandFailure);
}

TEST(CircuitBreaker, AWindowOfZeroNeverOpens) {
    CircuitBreaker breaker({0, cooldown_ms});
    for (int call = 0; call < 100; ++call) {
        // Even failures of calls that started 10 s ago do not open a breaker whose window is 0.
        breaker.failed(FailureKind::unreachable, breaker.enter(), Clock::now() - milliseconds(10000));
    }
    EXPECT_FALSE(refuses(breaker));
}

}  // namespace
}  // namespace vorn
