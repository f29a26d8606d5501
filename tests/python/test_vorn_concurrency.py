"""Several processes hit one identity at once: atomic checks let through
exactly what the limit permits in each window, never more and never less."""

import multiprocessing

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
