"""vorn.asyncio.Limiter: the decisions, keys and policies of vorn.Limiter, awaited."""

from __future__ import annotations

import asyncio
import subprocess

import pytest

import vorn
import vorn.asyncio
from support import TESTS, module_command

# One hit per 36 s refills: nothing comes back while a test runs.
HUNDRED_AN_HOUR = vorn.GCRA(rate=100, period=3600)


def test_a_thousand_concurrent_hits_let_exactly_the_limit_through(redis, on_each_loop):
    async def main():
        async with vorn.asyncio.Client("127.0.0.1", redis.port) as client:
            limiter = vorn.asyncio.Limiter(client, "race")
            decisions = await asyncio.gather(*(limiter.hit("shared", HUNDRED_AN_HOUR) for _ in range(1000)))
            return sum(decision.allowed for decision in decisions), await limiter.peek("shared", HUNDRED_AN_HOUR)

    allowed, after = on_each_loop(main)
    assert allowed == 100
    assert (after.allowed, after.remaining) == (False, 0)


T0 = 1_000_000_800.0
TRACE = [("hit", "a", 0, 1), ("hit", "a", 1, 2), ("peek", "a", 1, 1), ("hit", "b", 2, 5), ("hit", "a", 2, 1),
         ("hit", "a", 3, 1), ("reset", "a", 3, 0), ("hit", "a", 3, 1), ("hit", "b", 70, 1)]
LIMITS = [vorn.FixedWindow(limit=4, period=60), vorn.GCRA(rate=1, period=1, burst=3)]


def test_the_same_trace_gets_the_same_decisions_as_the_blocking_limiter(redis, client, on_each_loop):
    blocking = vorn.Limiter(client(redis.port, pool_size=1), "blocking")
    expected = []
    for call, identity, offset, cost in TRACE:
        if call == "reset":
            blocking.reset(identity, LIMITS)
        else:
            expected.append(getattr(blocking, call)(identity, LIMITS, cost, now=T0 + offset))

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", redis.port) as async_client:
            limiter = vorn.asyncio.Limiter(async_client, "async")
            decisions = []
            for call, identity, offset, cost in TRACE:
                if call == "reset":
                    await limiter.reset(identity, LIMITS)
                else:
                    decisions.append(await getattr(limiter, call)(identity, LIMITS, cost, now=T0 + offset))
            return decisions

    assert on_each_loop(main) == expected
    assert [decision.allowed for decision in expected] == [True, True, True, False, True, False, True, True]


def test_both_kinds_of_limiter_share_the_counters_of_one_namespace(redis, client):
    blocking = vorn.Limiter(client(redis.port, pool_size=1), "shared")
    for _ in range(3):
        blocking.hit("user:7", HUNDRED_AN_HOUR)

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", redis.port) as async_client:
            return await vorn.asyncio.Limiter(async_client, "shared").hit("user:7", HUNDRED_AN_HOUR)

    assert asyncio.run(main()).remaining == 96
    # A peek tells what a fifth hit would leave.
    assert blocking.peek("user:7", HUNDRED_AN_HOUR).remaining == 95


def test_without_the_server_the_policy_decides(restartable_redis):
    restartable_redis.stop()

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", restartable_redis.port, retry_attempts=1) as client:
            opened = await vorn.asyncio.Limiter(client, fail_open=True).hit("user", HUNDRED_AN_HOUR)
            with pytest.raises(vorn.UnreachableError):
                await vorn.asyncio.Limiter(client).hit("user", HUNDRED_AN_HOUR)
            with pytest.raises(vorn.UnreachableError):
                await vorn.asyncio.Limiter(client, fail_open=True).reset("user", HUNDRED_AN_HOUR)
            return opened

    decision = asyncio.run(main())
    assert (decision.allowed, decision.failed_open, decision.headers()) == (True, True, {})


def test_the_deny_cache_and_the_decision_hook_work_as_for_the_blocking_limiter(restartable_redis):
    reported = []

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", restartable_redis.port, retry_attempts=1) as client:
            limiter = vorn.asyncio.Limiter(client, deny_cache=True,
                                           on_decision=lambda namespace, decision, seconds: reported.append(decision))
            two = vorn.GCRA(rate=2, period=3600)
            decisions = [await limiter.hit("user", two) for _ in range(3)]
            # A denial remembered: answered without the server until its wait ends.
            await asyncio.to_thread(restartable_redis.stop)
            decisions.append(await limiter.hit("user", two))
            return decisions

    decisions = asyncio.run(main())
    assert [decision.allowed for decision in decisions] == [True, True, False, False]
    assert decisions[3].retry_after > 1700
    assert reported == decisions


@pytest.mark.parametrize("call, error", [
    (lambda limiter: limiter.hit("user", HUNDRED_AN_HOUR, cost=-1), ValueError),
    (lambda limiter: limiter.hit("user", [], 1), ValueError),
    (lambda limiter: limiter.peek("user", ["not a limit"]), TypeError),
    (lambda limiter: limiter.hit("user", HUNDRED_AN_HOUR, now=float("nan")), ValueError),
])
def test_bad_calls_are_refused_before_anything_is_sent_even_failing_open(redis, call, error):
    async def main():
        async with vorn.asyncio.Client("127.0.0.1", redis.port) as client:
            with pytest.raises(error):
                await call(vorn.asyncio.Limiter(client, fail_open=True))

    asyncio.run(main())
    assert redis("DBSIZE") == 0



def test_a_pipelined_burst_whose_replies_are_lost_counts_each_hit_once(redis, client):
    """Twenty hits on one connection; the server runs them all, then the
    connection drops before any reply: the client sends all twenty again,
    and each repeat, though other hits came after its first run, finds its
    token."""
    vorn.Limiter(client(redis.port, pool_size=1))  # loads the scripts: the burst meets none missing
    proxy = subprocess.Popen(module_command("lossy_proxy", "--target", redis.port, "--lose-burst", 20),
                             stdout=subprocess.PIPE, text=True, cwd=TESTS)
    try:
        port = int(proxy.stdout.readline())

        async def main():
            async with vorn.asyncio.Client("127.0.0.1", port, pool_size=1) as async_client:
                limiter = vorn.asyncio.Limiter(async_client, "burst")
                decisions = await asyncio.gather(*(limiter.hit("u", HUNDRED_AN_HOUR) for _ in range(20)))
                return decisions, await limiter.peek("u", HUNDRED_AN_HOUR)

        decisions, after = asyncio.run(main())
    finally:
        proxy.kill()
        proxy.wait()
        proxy.stdout.close()
    assert all(decision.allowed for decision in decisions)
    assert after.remaining == 100 - 20 - 1  # what one more hit would leave


def test_a_lease_is_held_for_an_async_with_block(redis, on_each_loop):
    slots = vorn.Concurrency(limit=2, timeout=60)

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", redis.port) as client:
            limiter = vorn.asyncio.Limiter(client)
            async with limiter.acquire("u", slots) as lease:
                other = await limiter.acquire("u", slots)
                with pytest.raises(vorn.RateLimitExceeded):
                    await limiter.acquire("u", slots)
                await other.release()
                held = await limiter.peek("u", slots)
            return lease.decision, held, await limiter.peek("u", slots)

    taken, held, after = on_each_loop(main)
    assert (taken.allowed, taken.remaining, held.remaining, after.remaining) == (True, 1, 0, 1)


def test_a_client_used_from_another_event_loop_gets_the_servers_decision_not_a_fail_open_one(redis):
    client = vorn.asyncio.Client("127.0.0.1", redis.port)
    limiter = vorn.asyncio.Limiter(client, fail_open=True)
    one_an_hour = vorn.FixedWindow(limit=1, period=3600)
    assert asyncio.run(limiter.hit("u", one_an_hour)).allowed
    # Another loop, as a framework's test client or a test per loop makes:
    # the client serves it too, and the server's count decides.
    assert not asyncio.run(limiter.hit("u", one_an_hour)).allowed
