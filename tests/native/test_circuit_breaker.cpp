#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "client/circuit_breaker.h"

namespace vorn {
namespace {

constexpr int cooldown_ms = 30;

void wait_out_the_cooldown() { std::this_thread::sleep_for(std::chrono::milliseconds(cooldown_ms + 10)); }

bool refuses(CircuitBreaker& breaker) {
    try {
        breaker.enter();
        return false;
    } catch (const CommandFailure& failure) {
        EXPECT_EQ(failure.kind(), FailureKind::unreachable);
        return true;
    }
}

TEST(CircuitBreaker, OpensAfterTheThresholdOfConnectionFailuresInARow) {
    CircuitBreaker breaker({3, cooldown_ms});
    breaker.failed(FailureKind::unreachable, breaker.enter());
    breaker.failed(FailureKind::timeout, breaker.enter());
    // An error reply is an answer: the count starts again.
    breaker.failed(FailureKind::reply, breaker.enter());
    breaker.failed(FailureKind::unreachable, breaker.enter());
    breaker.failed(FailureKind::unreachable, breaker.enter());
    EXPECT_FALSE(refuses(breaker));
    breaker.failed(FailureKind::unreachable, false);
    EXPECT_TRUE(refuses(breaker));
}

TEST(CircuitBreaker, LetsOneProbeThroughAfterTheCooldownAndItsAnswerClosesIt) {
    CircuitBreaker breaker({1, cooldown_ms});
    breaker.failed(FailureKind::unreachable, breaker.enter());
    EXPECT_TRUE(refuses(breaker));
    wait_out_the_cooldown();
    const bool probe = breaker.enter();
    EXPECT_TRUE(probe);
    EXPECT_TRUE(refuses(breaker));  // while the probe is out
    breaker.answered(probe);
    EXPECT_FALSE(breaker.enter());
    EXPECT_FALSE(breaker.enter());
}

TEST(CircuitBreaker, AFailedProbeOpensItAgainAndAnAbandonedOneFreesTheProbe) {
    CircuitBreaker breaker({5, cooldown_ms});
    for (int call = 0; call < 5; ++call) {
        breaker.failed(FailureKind::unreachable, breaker.enter());
    }
    wait_out_the_cooldown();
    breaker.failed(FailureKind::timeout, breaker.enter());
    EXPECT_TRUE(refuses(breaker));
    wait_out_the_cooldown();
    breaker.abandoned(breaker.enter());
    EXPECT_TRUE(breaker.enter());
}

TEST(CircuitBreaker, AThresholdOfZeroNeverOpens) {
    CircuitBreaker breaker({0, cooldown_ms});
    for (int call = 0; call < 100; ++call) {
        breaker.failed(FailureKind::unreachable, breaker.enter());
    }
    EXPECT_FALSE(refuses(breaker));
}

}  // namespace
}  // namespace vorn
