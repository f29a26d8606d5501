"""The embedded fallback: while the server is out, a limiter made with
fallback="memory" checks each process's share of its limits in the process,
says so in its decisions, and goes back to the server when it answers."""

from __future__ import annotations

import dataclasses
import time

import pytest

import vorn
from vorn.fallback import scaled

T0 = 1_000_000_800.0


@pytest.mark.parametrize("limit, divisor, share", [
    (vorn.FixedWindow(limit=10, period=60), 3, vorn.FixedWindow(limit=3, period=60)),
    (vorn.SlidingLog(limit=2, period=5), 4, vorn.SlidingLog(limit=1, period=5)),
    (vorn.SlidingWindow(limit=9, period=1), 1, vorn.SlidingWindow(limit=9, period=1)),
    (vorn.GCRA(rate=10, period=1, burst=20), 4, vorn.GCRA(rate=10, period=4, burst=5)),
    (vorn.GCRA(rate=10, period=1), 20, vorn.GCRA(rate=10, period=20, burst=1)),
    (vorn.Concurrency(limit=8, timeout=30), 3, vorn.Concurrency(limit=2, timeout=30)),
])
def test_each_process_gets_its_share(limit, divisor, share):
    # The share is the same policy, so it keeps the name the headers give it.
    assert scaled(limit, divisor) == dataclasses.replace(share, name=limit.name)


def until(condition, timeout: float = 10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the condition never held"
        time.sleep(0.05)


def test_an_outage_is_checked_in_the_process_until_the_server_answers(restartable_redis):
    limit = vorn.FixedWindow(limit=4, period=3600)
    client = vorn.Client("127.0.0.1", restartable_redis.port, timeout=0.2, connect_timeout=0.2,
                         breaker_window=0.05, breaker_cooldown=0.1, retry_attempts=1)
    limiter = vorn.Limiter(client, "outage", fallback="memory", fallback_divisor=2)
    before = limiter.hit("u", limit, now=T0)
    assert before.allowed and not before.fallback and before.remaining == 3

    restartable_redis.stop()
    during = [limiter.hit("u", limit, now=T0) for _ in range(3)]
    assert all(decision.fallback for decision in during)
    # This process's share, 4 // 2, counted from nothing: the server's count is not seen.
    assert [decision.allowed for decision in during] == [True, True, False]
    assert during[2].limit == limit and during[2].retry_after is not None
    with limiter.acquire("v", [vorn.Concurrency(limit=2, timeout=60)], now=T0) as lease:
        assert lease.decision.fallback
        with pytest.raises(vorn.RateLimitExceeded):
            limiter.acquire("v", [vorn.Concurrency(limit=2, timeout=60)], now=T0)
    assert limiter.acquire("v", [vorn.Concurrency(limit=2, timeout=60)], now=T0).decision.allowed

    restartable_redis.start()
    # The restarted server has lost its keys: it counts afresh, and says so by remaining.
    until(lambda: not limiter.peek("u", limit, now=T0).fallback)
    after = limiter.hit("u", limit, now=T0)
    assert not after.fallback and after.remaining == 3


def test_a_limiter_made_during_an_outage_starts_on_its_fallback(restartable_redis):
    limit = vorn.FixedWindow(limit=4, period=3600)
    client = vorn.Client("127.0.0.1", restartable_redis.port, timeout=0.2, connect_timeout=0.2,
                         breaker_window=0.05, breaker_cooldown=0.1, retry_attempts=1)
    restartable_redis.stop()
    limiter = vorn.Limiter(client, "born-in-an-outage", fallback="memory")
    assert limiter.hit("u", limit, now=T0).fallback
    restartable_redis.start()
    # Back on the server, which loads the scripts the constructor could not.
    until(lambda: not limiter.peek("u", limit, now=T0).fallback)
    assert limiter.hit("u", limit, now=T0).remaining == 3


def test_other_failures_are_not_outages():
    class Refusing:
        def load_script(self, script):
            return "sha"

        def eval_script(self, *args):
            raise vorn.VornError("Lua error: ERR something else")

    limiter = vorn.Limiter(Refusing(), fallback="memory")
    with pytest.raises(vorn.VornError):
        limiter.hit("u", vorn.GCRA(rate=1, period=1))


@pytest.mark.parametrize("options", [{"fallback": "disk"}, {"fallback": "memory", "fallback_divisor": 0}])
def test_a_bad_fallback_is_refused(options):
    with pytest.raises(ValueError):
        vorn.Limiter(vorn.MemoryClient(), **options)
