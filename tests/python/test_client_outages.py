"""The vorn client never freezes the process: a hung server costs a caller at
most the reply timeout and other threads nothing, an unreachable one costs
microseconds once the circuit breaker has seen it, and threads wait for the
network side by side."""

from __future__ import annotations

import asyncio
import hashlib
import os
import signal
import statistics
import subprocess
import threading
import time
from contextlib import contextmanager

import pytest

import _vorn_core
import vorn
from support import TESTS, module_command

LIMIT = vorn.GCRA(rate=1000, period=1)
ECHO = "return {tonumber(ARGV[1])}"
ECHO_SHA = hashlib.sha1(ECHO.encode()).hexdigest()
# A generous ceiling on scheduling noise: far below the reply timeouts that a
# call holding the interpreter lock would impose on everybody else.
NOISE = 0.15


@contextmanager
def paused(server):
    os.kill(server.process.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(server.process.pid, signal.SIGCONT)


def pace_of_a_python_thread(seconds: float, while_running) -> float:
    """Loop iterations per second of a pure-Python thread while `while_running` runs."""
    count = 0
    stop = threading.Event()

    def spin():
        nonlocal count
        while not stop.is_set():
            count += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    started = time.perf_counter()
    while_running()
    elapsed = time.perf_counter() - started
    stop.set()
    spinner.join()
    assert elapsed >= seconds * 0.9
    return count / elapsed


def test_a_hung_server_costs_a_fail_open_check_one_reply_timeout(restartable_redis):
    with vorn.Client(port=restartable_redis.port, timeout=0.2, breaker_window=0) as client:
        limiter = vorn.Limiter(client, "hung", fail_open=True)
        assert limiter.hit("alice", LIMIT).allowed
        with paused(restartable_redis):
            for _ in range(3):
                started = time.perf_counter()
                decision = limiter.hit("alice", LIMIT)
                elapsed = time.perf_counter() - started
                assert decision.failed_open
                assert 0.19 <= elapsed < 0.2 + NOISE
            with pytest.raises(vorn.ReplyTimeoutError, match=r"\(Network error\?\): no reply within 200 ms"):
                client.ping()
        # The connections whose replies timed out were dropped, not reused
        # out of step: every later call gets its own reply.
        for number in range(20):
            assert client.eval_script(ECHO_SHA, ECHO, [], [number]) == [number]


def test_other_threads_keep_their_pace_while_a_call_waits(restartable_redis):
    with vorn.Client(port=restartable_redis.port, timeout=0.5, breaker_window=0) as client:
        assert client.ping() == "PONG"

        def wait_on_the_hung_server():
            with pytest.raises(vorn.ReplyTimeoutError):
                client.ping()

        # The best of three rounds each, taken in turn, so that load from
        # elsewhere on the machine does not decide the comparison.
        baseline, during = 0.0, 0.0
        for _ in range(3):
            baseline = max(baseline, pace_of_a_python_thread(0.5, lambda: time.sleep(0.5)))
            with paused(restartable_redis):
                during = max(during, pace_of_a_python_thread(0.5, wait_on_the_hung_server))
    assert during >= 0.8 * baseline, f"{during / baseline:.0%} of its pace"


def test_an_event_loop_keeps_ticking_while_checks_wait_in_threads(restartable_redis):
    with vorn.Client(port=restartable_redis.port, timeout=0.2, breaker_window=0) as client:
        limiter = vorn.Limiter(client, "loop", fail_open=True)

        async def main() -> tuple[float, int]:
            lags: list[float] = []
            done = asyncio.Event()

            async def ticker():
                while not done.is_set():
                    before = time.perf_counter()
                    await asyncio.sleep(0.001)
                    lags.append(time.perf_counter() - before - 0.001)

            async def checks():
                failed_open = 0
                for _ in range(4):
                    decision = await asyncio.to_thread(limiter.hit, "alice", LIMIT)
                    failed_open += decision.failed_open
                done.set()
                return failed_open

            ticking = asyncio.create_task(ticker())
            failed_open = await checks()
            await ticking
            return max(lags), failed_open

        with paused(restartable_redis):
            worst_lag, failed_open = asyncio.run(main())
    assert failed_open == 4
    assert worst_lag < 0.05, f"the loop lagged {worst_lag * 1000:.1f} ms"


def test_the_breaker_answers_at_once_during_an_outage_and_lets_a_probe_through_after_it(restartable_redis):
    with vorn.Client(port=restartable_redis.port, breaker_window=0.1, breaker_cooldown=0.3) as client:
        limiter = vorn.Limiter(client, "outage", fail_open=True)
        restartable_redis.stop()
        # Failures for the whole window open the breaker.
        outage_began = time.perf_counter()
        while time.perf_counter() - outage_began < 0.15:
            assert limiter.hit("alice", LIMIT).failed_open
        costs = []
        for _ in range(200):
            started = time.perf_counter()
            assert limiter.hit("alice", LIMIT).failed_open
            costs.append(time.perf_counter() - started)
        assert statistics.median(costs) < 0.001
        assert sorted(costs)[int(len(costs) * 0.9)] < 0.001, f"90th percentile {sorted(costs)[180] * 1e3:.2f} ms"
        with pytest.raises(vorn.UnreachableError, match=r"circuit open"):
            client.ping()

        restartable_redis.start()
        time.sleep(0.35)
        decision = limiter.hit("alice", LIMIT)
        assert decision.allowed and not decision.failed_open
        assert client.ping() == "PONG"


def test_a_failed_probe_opens_the_breaker_again(restartable_redis):
    # A window shorter than one refused call (two connects and a pause).
    with vorn.Client(port=restartable_redis.port, breaker_window=0.001, breaker_cooldown=0.2) as client:
        restartable_redis.stop()
        with pytest.raises(vorn.UnreachableError, match="Connection refused"):
            client.ping()
        with pytest.raises(vorn.UnreachableError, match="circuit open"):
            client.ping()
        time.sleep(0.25)
        with pytest.raises(vorn.UnreachableError, match="Connection refused"):
            client.ping()  # the probe
        with pytest.raises(vorn.UnreachableError, match="circuit open"):
            client.ping()


@pytest.fixture
def delayed_servers(tmp_path):
    """Four servers, each behind a proxy that holds every reply back 5 ms, as
    a distant or busy server would."""
    from support.servers import RedisServer

    servers, proxies = [], []
    try:
        for index in range(4):
            server = RedisServer(tmp_path / str(index))
            server.folder.mkdir()
            server.start()
            servers.append(server)
            proxy = subprocess.Popen(module_command("lossy_proxy", "--target", server.port, "--delay-ms", 5),
                                     stdout=subprocess.PIPE, text=True, cwd=TESTS)
            proxies.append(proxy)
        yield [int(proxy.stdout.readline()) for proxy in proxies]
    finally:
        for proxy in proxies:
            proxy.kill()
            proxy.wait()
            proxy.stdout.close()
        for server in servers:
            server.stop()


@pytest.mark.parametrize("make_client, least_speed_up", [
    (lambda port: vorn.Client(port=port, pool_size=1), 2.0),
    # The engine of the design holds the interpreter lock while it waits.
    (lambda port: _vorn_core.RedisClient("127.0.0.1", port, 1, 200, "/dev/null"), None),
], ids=["vorn client", "_vorn_core"])
def test_threads_wait_for_the_network_side_by_side(delayed_servers, make_client, least_speed_up):
    clients = [make_client(port) for port in delayed_servers]
    calls = 25

    def work(client):
        for _ in range(calls):
            assert client.ping() == "PONG"

    for client in clients:
        client.ping()
    started = time.perf_counter()
    for client in clients:
        work(client)
    in_turn = time.perf_counter() - started

    threads = [threading.Thread(target=work, args=(client,)) for client in clients]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    side_by_side = time.perf_counter() - started
    if least_speed_up is None:
        assert in_turn / side_by_side < 1.5
    else:
        assert in_turn / side_by_side >= least_speed_up, f"{in_turn / side_by_side:.1f}x"


def test_with_the_defaults_a_stall_under_a_second_changes_no_decision(restartable_redis):
    """Checks under way when the server stalls wait for it: none is let
    through unchecked, none fails, and the count stays exact."""
    limit = vorn.FixedWindow(limit=100, period=60)
    with vorn.Client(port=restartable_redis.port) as client:
        limiter = vorn.Limiter(client, "stall", fail_open=True)
        decisions: list[vorn.Decision] = []
        lock = threading.Lock()

        def check(count: int) -> None:
            for _ in range(count):
                decision = limiter.hit("alice", limit)
                with lock:
                    decisions.append(decision)

        check(1)
        threads = [threading.Thread(target=check, args=(25,)) for _ in range(8)]
        with paused(restartable_redis):
            for thread in threads:
                thread.start()
            # Twice the old timeout; well within the new one on a loaded machine.
            time.sleep(0.5)
        for thread in threads:
            thread.join()
    assert sum(decision.failed_open for decision in decisions) == 0
    assert sum(decision.allowed for decision in decisions) == 100
