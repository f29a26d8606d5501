"""Several processes hit one identity at once: atomic checks let through
exactly what the limit permits in each window, never more and never less;
concurrency leases, taken at once, released, and expired after a killed process."""

import multiprocessing
import os
import signal
import time

import pytest

import _vorn_core
import vorn

T0 = 1_000_000_800.0
PROCESSES, HITS_PER_PHASE = 4, 25


def hammer(port, log_file, limit, times, start, results):
    """One process: at each time, after every process is ready, hits as fast as it can."""
    check = vorn.Limiter(_vorn_core.RedisClient("127.0.0.1", port, pool_size=1, log_file=log_file), "race")
    allowed = []
    for now in times:
        start.wait()
        allowed.append(sum(check.hit("shared", limit, now=now).allowed for _ in range(HITS_PER_PHASE)))
    results.put(allowed)


# limit, the times of the phases (seconds after T0), the hits allowed in each in all
CASES = {
    "gcra": (vorn.GCRA(rate=10, period=60), [0, 30, 60], [10, 5, 5]),
    "fixed window": (vorn.FixedWindow(limit=10, period=60), [1, 61, 121], [10, 10, 10]),
    "sliding window": (vorn.SlidingWindow(limit=10, period=60), [1, 61, 150], [10, 1, 10]),
    "sliding log": (vorn.SlidingLog(limit=10, period=60), [0, 30, 60], [10, 0, 10]),
}


@pytest.mark.parametrize("name", CASES)
def test_parallel_hits_get_exactly_what_the_limit_permits(redis, tmp_path, name):
    limit, offsets, expected = CASES[name]
    context = multiprocessing.get_context("spawn")
    start, results = context.Barrier(PROCESSES), context.Queue()
    workers = [context.Process(target=hammer, args=(redis.port, str(tmp_path / f"vorn-{n}.log"), limit,
                                                    [T0 + offset for offset in offsets], start, results))
               for n in range(PROCESSES)]
    for worker in workers:
        worker.start()
    per_process = [results.get(timeout=60) for _ in workers]
    for worker in workers:
        worker.join(timeout=10)
        assert worker.exitcode == 0
    assert [sum(phase) for phase in zip(*per_process)] == expected


def test_leases_are_taken_released_and_checked_with_rate_limits(on_each_client):
    check = on_each_client.limiter()
    slots, per_minute = vorn.Concurrency(limit=2, timeout=30), vorn.FixedWindow(3, 60)
    with check.acquire("u", [slots, per_minute], now=T0) as first:
        assert (first.decision.allowed, first.decision.remaining) == (True, 1)
        with check.acquire("u", [slots, per_minute], now=T0):
            with pytest.raises(vorn.RateLimitExceeded) as denied:
                check.acquire("u", [slots, per_minute], now=T0)
            assert denied.value.decision.limit == slots and denied.value.decision.retry_after == 30.0
        # One released: the slot is back, and the rate limit counted only the two allowed.
        with check.acquire("u", [slots, per_minute], now=T0 + 1):
            pass
    with pytest.raises(vorn.RateLimitExceeded) as denied:
        check.acquire("u", [slots, per_minute], now=T0 + 2)
    assert denied.value.decision.limit == per_minute
    assert check.peek("u", slots, now=T0 + 2).remaining == 1  # every lease released; a peek takes none


def test_a_lease_released_twice_frees_one_slot(on_each_client):
    check, slots = on_each_client.limiter(), vorn.Concurrency(limit=2, timeout=30)
    other = check.acquire("u", slots)
    lease = check.acquire("u", slots)
    lease.release()
    lease.release()
    assert check.peek("u", slots).remaining == 0
    other.release()


def hold_a_lease(port, log_file, limit, start, results):
    """One process: takes a lease or is denied, then waits for the others to try."""
    check = vorn.Limiter(_vorn_core.RedisClient("127.0.0.1", port, pool_size=1, log_file=log_file), "race")
    start.wait()
    try:
        lease = check.acquire("shared", limit)
    except vorn.RateLimitExceeded:
        results.put(False)
        start.wait()
        return
    results.put(True)
    start.wait()
    lease.release()


def test_processes_at_once_get_exactly_the_slots(redis, tmp_path):
    limit = vorn.Concurrency(limit=3, timeout=60)
    context = multiprocessing.get_context("spawn")
    start, results = context.Barrier(PROCESSES + 2), context.Queue()
    workers = [context.Process(target=hold_a_lease, args=(redis.port, str(tmp_path / f"vorn-{n}.log"), limit,
                                                          start, results))
               for n in range(PROCESSES + 2)]
    for worker in workers:
        worker.start()
    held = [results.get(timeout=60) for _ in workers]
    for worker in workers:
        worker.join(timeout=30)
        assert worker.exitcode == 0
    assert sum(held) == 3


def take_a_lease_and_wait(port, log_file, limit, taken):
    check = vorn.Limiter(_vorn_core.RedisClient("127.0.0.1", port, pool_size=1, log_file=log_file), "race")
    check.acquire("shared", limit)
    taken.set()
    time.sleep(60)


def test_the_lease_of_a_killed_process_expires_after_its_timeout(redis, tmp_path, limiter):
    limit = vorn.Concurrency(limit=1, timeout=1.5)
    context = multiprocessing.get_context("spawn")
    taken = context.Event()
    holder = context.Process(target=take_a_lease_and_wait, args=(redis.port, str(tmp_path / "vorn.log"), limit, taken))
    holder.start()
    try:
        assert taken.wait(timeout=60)
        os.kill(holder.pid, signal.SIGKILL)
        holder.join(timeout=10)
        check = limiter("race")
        with pytest.raises(vorn.RateLimitExceeded) as denied:
            check.acquire("shared", limit)
        assert 0 < denied.value.decision.retry_after <= 1.5
        time.sleep(denied.value.decision.retry_after + 0.01)
        with check.acquire("shared", limit) as lease:
            assert lease.decision.allowed
    finally:
        holder.kill()
        holder.join()
