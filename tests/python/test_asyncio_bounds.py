"""vorn.asyncio.Client's bounds on a real server: a connection is hung only
when no reply comes for `timeout` while calls wait, a burst waits its turn
instead of failing, a call waiting for room has its own bound, the breaker
counts a failed connection once, and close() ends."""

from __future__ import annotations

import asyncio
import os
import signal
import time
from contextlib import contextmanager

import pytest

import vorn
import vorn.asyncio
from support.servers import RedisServer

ECHO = "return {tonumber(ARGV[1])}"
THREE_LIMITS = [vorn.FixedWindow(10**6, 60), vorn.SlidingWindow(10**6, 60), vorn.GCRA(rate=10**6, period=60)]


@contextmanager
def paused(server):
    os.kill(server.process.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(server.process.pid, signal.SIGCONT)


@pytest.mark.parametrize("burst", [2000, 5000])
def test_a_burst_with_default_options_is_answered_in_full_and_leaves_the_breaker_closed(redis, on_each_loop, burst):
    async def main():
        async with vorn.asyncio.Client("127.0.0.1", redis.port) as client:
            limiter = vorn.asyncio.Limiter(client, "burst")
            decisions = await asyncio.gather(*(limiter.hit(f"user:{n}", THREE_LIMITS) for n in range(burst)),
                                             return_exceptions=True)
            return decisions, await client.ping()

    decisions, after = on_each_loop(main)
    failures = [decision for decision in decisions if isinstance(decision, BaseException)]
    assert failures == []
    assert all(decision.allowed for decision in decisions)
    assert after == "PONG"


def test_a_hung_connection_fails_its_calls_and_counts_once_toward_the_breaker(restartable_redis, on_each_loop):
    server = restartable_redis

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", server.port, pool_size=1, timeout=0.3,
                                       breaker_window=0.2, breaker_cooldown=5) as client:
            sha = await client.load_script(ECHO)
            with paused(server):
                outcomes = await asyncio.gather(*(client.eval_sha(sha, [], [n]) for n in range(50)),
                                                return_exceptions=True)
                # One failure so far, when the connection gave up on its calls:
                # the next call still goes to the server (a new connection,
                # hung too), and its failure, a window later, opens the breaker.
                with pytest.raises(vorn.ReplyTimeoutError):
                    await client.ping()
                with pytest.raises(vorn.UnreachableError, match="circuit open"):
                    await client.ping()
            return outcomes

    outcomes = on_each_loop(main)
    assert all(isinstance(outcome, vorn.ReplyTimeoutError) for outcome in outcomes), outcomes[:3]


def test_a_call_waiting_for_room_fails_after_queue_timeout_and_those_sent_still_get_their_replies(
        restartable_redis, on_each_loop):
    server = restartable_redis

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", server.port, pool_size=1, max_in_flight=2, timeout=None,
                                       queue_timeout=0.2) as client:
            sha = await client.load_script(ECHO)
            with paused(server):
                calls = [asyncio.ensure_future(client.eval_sha(sha, [], [n])) for n in range(5)]
                started = time.perf_counter()
                done, _ = await asyncio.wait(calls, timeout=3, return_when=asyncio.FIRST_EXCEPTION)
                waited = time.perf_counter() - started
            return await asyncio.gather(*calls, return_exceptions=True), waited

    outcomes, waited = on_each_loop(main)
    assert outcomes[:2] == [[0], [1]]
    assert all(isinstance(outcome, vorn.ReplyTimeoutError) and "room" in str(outcome) for outcome in outcomes[2:])
    assert waited < 2


def test_close_ends_with_calls_pending_on_a_hung_server_without_a_timeout(restartable_redis, on_each_loop):
    server = restartable_redis

    async def main():
        client = vorn.asyncio.Client("127.0.0.1", server.port, timeout=None)
        await client.ping()
        with paused(server):
            call = asyncio.ensure_future(client.ping())
            await asyncio.sleep(0.05)
            await asyncio.wait_for(client.close(), 10)
            with pytest.raises(vorn.VornError, match="Client is closed"):
                await call

    on_each_loop(main)


def test_a_server_wanting_a_password_is_named_as_such(tmp_path, on_each_loop):
    server = RedisServer(tmp_path, ("--requirepass", "right"), ("right",))
    server.start()

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", server.port) as client:
            limiter = vorn.asyncio.Limiter(client, "auth")
            with pytest.raises(vorn.AuthenticationError) as raised:
                await limiter.hit("user", THREE_LIMITS)
            return str(raised.value)

    try:
        message = on_each_loop(main)
    finally:
        server.stop()
    assert message.startswith("Redis Connection Failed: PING failed: NOAUTH")


def test_a_call_without_a_running_loop_says_so():
    client = vorn.asyncio.Client("127.0.0.1", 1)
    with pytest.raises(RuntimeError, match="no event loop is running"):
        client.ping()


def test_a_first_call_on_a_new_connection_waits_timeout_from_its_write_not_after_the_connect_timeout(
        restartable_redis, on_each_loop):
    """A stopped server still completes the TCP connect (the kernel does):
    the call is written at once, and hung after `timeout`, however long
    `connect_timeout` is."""
    server = restartable_redis

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", server.port, connect_timeout=1.5, timeout=0.2,
                                       retry_attempts=1) as client:
            with paused(server):
                started = time.perf_counter()
                with pytest.raises(vorn.ReplyTimeoutError):
                    await client.ping()
                return time.perf_counter() - started

    assert on_each_loop(main) < 1.2
