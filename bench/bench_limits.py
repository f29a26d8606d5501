"""vorn against the `limits` library (redis-py with hiredis), on one private
redis-server: fixed window against FixedWindowRateLimiter, sliding window
against SlidingWindowCounterRateLimiter, sliding log against
MovingWindowRateLimiter.

Each pair first runs one deterministic trace and must make the same decisions
and report the same remaining counts. Then it is timed for a bare hit and for
a hit with its remaining count and reset time (one call for vorn, a hit and
get_window_stats for `limits`), in one process and in four. Rounds alternate
which library goes first; the table gives medians and the median of the
per-round ratios, which is what to read on a busy machine.

Then vorn's own features, in one process, rounds alternating the order: a
flood of denied checks of one identity with and without the deny cache, and
an allowed hit with and without the Prometheus metrics hook.

    python bench/bench_limits.py [--rounds 5] [--calls 4000]
"""

from __future__ import annotations

import argparse
import datetime
import multiprocessing
import os
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from multiprocessing.pool import Pool

import limits
import limits.strategies
import redis
import redis.utils
from limits.storage import RedisStorage
from prometheus_client import CollectorRegistry

import vorn
from vorn.metrics import PrometheusMetrics

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from private_redis import start_private_server  # noqa: E402

# Large enough that every timed hit is allowed, as most are in service.
PAIRS = {
    "fixed window": (vorn.FixedWindow(1_000_000, 3600), limits.strategies.FixedWindowRateLimiter, "1000000/hour"),
    "sliding window": (vorn.SlidingWindow(1_000_000, 3600), limits.strategies.SlidingWindowCounterRateLimiter,
                       "1000000/hour"),
    "sliding log": (vorn.SlidingLog(1000, 3600), limits.strategies.MovingWindowRateLimiter, "1000/hour"),
}
MODES = ("hit", "hit + stats")
Configuration = tuple[str, str, int]  # pair, mode, processes
IDENTITIES = 1000
PROCESS_COUNTS = (1, 4)


class Contenders:
    """One process's vorn limiter and `limits` storage, on the same server."""

    def __init__(self, port: int):
        # The production client, as a service would use it (no per-call record).
        self.client = vorn.Client("127.0.0.1", port, pool_size=1)
        self.storage = RedisStorage(f"redis://127.0.0.1:{port}")

    def calls(self, library: str, pair: str, mode: str, namespace: str) -> Callable[[str], object]:
        """The call to time, taking an identity."""
        vorn_limit, strategy, text = PAIRS[pair]
        if library == "vorn":
            limiter = vorn.Limiter(self.client, namespace)

            def vorn_hit(identity: str) -> object:
                decision = limiter.hit(identity, vorn_limit)
                return decision.allowed, decision.remaining, decision.reset_after

            return vorn_hit
        item = limits.parse(text)
        item.namespace = namespace
        peer = strategy(self.storage)
        if mode == "hit":
            return lambda identity: peer.hit(item, identity)

        def limits_hit_with_stats(identity: str) -> object:
            allowed = peer.hit(item, identity)
            stats = peer.get_window_stats(item, identity)
            return allowed, stats.remaining, stats.reset_time

        return limits_hit_with_stats


_contenders: Contenders | None = None


def _start_worker(port: int) -> None:
    global _contenders
    _contenders = Contenders(port)


def timed_run(library: str, pair: str, mode: str, namespace: str, worker: int, calls: int,
              start_at: float) -> tuple[float, float, list[int]]:
    """Runs `calls` calls from `start_at` on; returns (start, end, latencies in ns)."""
    assert _contenders is not None
    call = _contenders.calls(library, pair, mode, namespace)
    identities = [f"user:{worker}:{i}" for i in range(IDENTITIES)]
    latencies = []
    while time.time() < start_at:
        time.sleep(0.001)
    started = time.perf_counter()
    clock = time.perf_counter_ns
    for i in range(calls):
        before = clock()
        call(identities[i % IDENTITIES])
        latencies.append(clock() - before)
    ended = time.perf_counter()
    return time.time() - (ended - started), time.time(), latencies


def same_decisions(contenders: Contenders, pair: str) -> int:
    """Runs one trace on both and raises if any decision or remaining count differs."""
    _, strategy, _ = PAIRS[pair]
    small = {"fixed window": vorn.FixedWindow(5, 3600), "sliding window": vorn.SlidingWindow(5, 3600),
             "sliding log": vorn.SlidingLog(5, 3600)}[pair]
    item = limits.parse("5/hour")
    item.namespace = f"trace-{pair}"
    peer = strategy(contenders.storage)
    limiter = vorn.Limiter(contenders.client, f"trace-{pair}")
    trace = [f"user:{n % 3}" for n in range(7 * 3)] + ["user:0", "user:9", "user:1", "user:9"]
    for step, identity in enumerate(trace):
        theirs = peer.hit(item, identity), peer.get_window_stats(item, identity).remaining
        decision = limiter.hit(identity, small)
        ours = decision.allowed, decision.remaining
        if ours != theirs:
            raise SystemExit(f"{pair}: step {step} ({identity}) differs: vorn {ours}, limits {theirs}")
    return len(trace)


@dataclass
class Result:
    calls_per_second: float
    median_latency_us: float


def measure(pool: Pool, library: str, pair: str, mode: str, processes: int, calls: int, run_id: int) -> Result:
    namespace = f"bench-{run_id}"
    start_at = time.time() + 0.2
    jobs = [pool.apply_async(timed_run, (library, pair, mode, namespace, worker, calls, start_at))
            for worker in range(processes)]
    runs = [job.get() for job in jobs]
    wall = max(end for _, end, _ in runs) - min(start for start, _, _ in runs)
    latencies = [latency for _, _, run in runs for latency in run]
    return Result(processes * calls / wall, statistics.median(latencies) / 1000)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=4000, help="calls per process and measurement")
    parser.add_argument("--features-only", action="store_true", help="only the rows of vorn's own features")
    options = parser.parse_args()

    print(f"{datetime.date.today()}, Python {sys.version.split()[0]}, limits {limits.__version__}, "
          f"redis-py {redis.__version__}, hiredis parser: {redis.utils.HIREDIS_AVAILABLE}, "
          f"{multiprocessing.cpu_count()} cores")
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as folder:
        server, port = start_private_server(folder)
        try:
            run(port, options)
        finally:
            server.terminate()
            server.wait()


def run(port: int, options: argparse.Namespace) -> None:
    contenders = Contenders(port)
    if options.features_only:
        save_results([], report_features(contenders.client, options))
        return
    for pair in PAIRS:
        print(f"{pair}: same decisions and remaining counts as limits on a trace of "
              f"{same_decisions(contenders, pair)} hits")

    configurations = [(pair, mode, processes) for processes in PROCESS_COUNTS for pair in PAIRS for mode in MODES]
    results: dict[Configuration, dict[str, list[Result]]] = {c: {"vorn": [], "limits": []} for c in configurations}
    context = multiprocessing.get_context("spawn")
    with context.Pool(max(PROCESS_COUNTS), initializer=_start_worker, initargs=(port,)) as pool:
        run_id = 0
        for round_number in range(options.rounds):
            order = ("vorn", "limits") if round_number % 2 == 0 else ("limits", "vorn")
            for configuration in configurations:
                for library in order:
                    run_id += 1
                    results[configuration][library].append(
                        measure(pool, library, *configuration, options.calls, run_id))
            print(f"round {round_number + 1} of {options.rounds} done", file=sys.stderr)
    save_results(report(results), report_features(contenders.client, options))


def save_results(comparison: list[list[object]], features: list[list[object]]) -> None:
    from results_file import table, write

    tables = [table("vorn's own features", ["vorn feature", "us per check", "against the plain check"], features)]
    if comparison:
        tables.insert(0, table("vorn against limits, medians over the rounds",
                               ["check", "processes", "vorn calls/s", "limits calls/s", "ratio", "vorn median us",
                                "limits median us"], comparison, chart_label=["check", "processes"],
                               chart_value="ratio"))
    write("limits", "The vorn package against the limits library", tables)


def time_per_call(call: Callable[[int], object], calls: int) -> float:
    """Microseconds per call, over `calls` calls."""
    started = time.perf_counter()
    for i in range(calls):
        call(i)
    return (time.perf_counter() - started) / calls * 1e6


def report_features(client: vorn.Client, options: argparse.Namespace) -> list[list[object]]:
    """The deny cache against a flood and the cost of metrics, medians of per-round figures."""
    flood_limit, hit_limit = vorn.GCRA(rate=1, period=3600), vorn.FixedWindow(1_000_000, 3600)
    metrics = PrometheusMetrics(CollectorRegistry())
    limiters = {
        "flood, no deny cache": vorn.Limiter(client, "flood-plain"),
        "flood, deny cache": vorn.Limiter(client, "flood-cached", deny_cache=True),
        "hit, no metrics": vorn.Limiter(client, "hit-plain"),
        "hit, Prometheus metrics": vorn.Limiter(client, "hit-metrics", on_decision=metrics),
    }
    for name in ("flood, no deny cache", "flood, deny cache"):
        limiters[name].hit("flooder", flood_limit)  # spends the one hit: every timed check is denied
    calls: dict[str, Callable[[int], object]] = {
        "flood, no deny cache": lambda _: limiters["flood, no deny cache"].hit("flooder", flood_limit),
        "flood, deny cache": lambda _: limiters["flood, deny cache"].hit("flooder", flood_limit),
        "hit, no metrics": lambda i: limiters["hit, no metrics"].hit(f"user:{i % IDENTITIES}", hit_limit),
        "hit, Prometheus metrics": lambda i: limiters["hit, Prometheus metrics"].hit(f"user:{i % IDENTITIES}",
                                                                                     hit_limit),
    }
    pairs = [("flood, no deny cache", "flood, deny cache"), ("hit, no metrics", "hit, Prometheus metrics")]
    times: dict[str, list[float]] = {name: [] for name in calls}
    for round_number in range(options.rounds):
        for pair in pairs:
            for name in pair if round_number % 2 == 0 else reversed(pair):
                times[name].append(time_per_call(calls[name], options.calls))
    print()
    print("| vorn feature | per check | against the plain check |")
    print("|---|---:|---:|")
    rows: list[list[object]] = []
    for plain, featured in pairs:
        ratio = statistics.median(b / a for a, b in zip(times[plain], times[featured]))
        rows += [[plain, round(statistics.median(times[plain]), 2), None],
                 [featured, round(statistics.median(times[featured]), 2), round(ratio, 3)]]
        print(f"| {plain} | {statistics.median(times[plain]):.2f} us | |")
        print(f"| {featured} | {statistics.median(times[featured]):.2f} us | {ratio:.3f}x |")
    cached = statistics.median(times["flood, deny cache"])
    overhead = statistics.median(b / a - 1 for a, b in zip(times["hit, no metrics"], times["hit, Prometheus metrics"]))
    print()
    print(f"deny cache: {cached:.2f} us a denied check, target under 5 us: {'met' if cached < 5 else 'NOT met'}")
    print(f"metrics: {overhead:+.1%} on a hit, target under 3%: {'met' if overhead < 0.03 else 'NOT met'}")
    return rows


def report(results: dict[Configuration, dict[str, list[Result]]]) -> list[list[object]]:
    print()
    print("| check | processes | vorn calls/s | limits calls/s | ratio | vorn median | limits median |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    ratios: dict[str, list[float]] = {mode: [] for mode in MODES}
    rows: list[list[object]] = []
    for (pair, mode, processes), by_library in results.items():
        ours, theirs = by_library["vorn"], by_library["limits"]
        ratio = statistics.median(a.calls_per_second / b.calls_per_second for a, b in zip(ours, theirs))
        ratios[mode].append(ratio)
        rows.append([f"{pair}, {mode}", processes, round(statistics.median(r.calls_per_second for r in ours)),
                     round(statistics.median(r.calls_per_second for r in theirs)), round(ratio, 2),
                     round(statistics.median(r.median_latency_us for r in ours)),
                     round(statistics.median(r.median_latency_us for r in theirs))])
        print(f"| {pair}, {mode} | {processes} "
              f"| {statistics.median(r.calls_per_second for r in ours):,.0f} "
              f"| {statistics.median(r.calls_per_second for r in theirs):,.0f} "
              f"| {ratio:.2f}x "
              f"| {statistics.median(r.median_latency_us for r in ours):.0f} us "
              f"| {statistics.median(r.median_latency_us for r in theirs):.0f} us |")
    print()
    for mode, target in zip(MODES, (1.3, 2.0)):
        lowest = min(ratios[mode])
        print(f"{mode}: lowest ratio {lowest:.2f}x, target {target}x: {'met' if lowest >= target else 'NOT met'}")
    return rows


if __name__ == "__main__":
    main()
