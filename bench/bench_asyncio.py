"""vorn.asyncio against the async rate limiters of `limits` (its async
strategies on redis-py's asyncio client with hiredis) and throttled-py
(throttled.asyncio on the same client), on one private redis-server, in one
process on one event loop.

Each contender does the same job: a hit on one of 1000 identities against a
limit large enough that every timed hit is allowed, awaited by 1, 10 and 100
tasks at once. Before the timing, each must deny over its limit (15
concurrent hits against a limit of 10 let exactly 10 through). Rounds rotate
which contender goes first; the table gives medians over the rounds of the
checks per second, and the 50th and 99th percentiles of the time each check
took (waiting for its turn included) and of the loop's lag: how late a task
that sleeps for a millisecond at a time wakes up while the checks run; and
the process's CPU time per check (the loop's and the ticker's included; in a
thread hop's row the threads' too).

    python bench/bench_asyncio.py [--rounds 5] [--calls 3000] [--chart bench/asyncio.png]
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import os
import platform
import statistics
import sys
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field

import limits
import limits.aio.strategies
import redis
import throttled
from limits.aio.storage import RedisStorage
from throttled.asyncio import RateLimiterType, Throttled, rate_limiter
from throttled.asyncio import RedisStore as ThrottledRedisStore

import vorn
import vorn.asyncio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from private_redis import private_server  # noqa: E402

BIG = 1_000_000
IDENTITIES = [f"user:{n:04d}" for n in range(1000)]
CONCURRENCY = (1, 10, 100)

# algorithm: (vorn's limit, limits' strategy or None, throttled-py's limiter type)
ALGORITHMS = {
    "fixed window": (lambda n: vorn.FixedWindow(n, 3600), limits.aio.strategies.FixedWindowRateLimiter,
                     RateLimiterType.FIXED_WINDOW.value),
    "sliding window": (lambda n: vorn.SlidingWindow(n, 3600), limits.aio.strategies.SlidingWindowCounterRateLimiter,
                       RateLimiterType.SLIDING_WINDOW.value),
    "gcra": (lambda n: vorn.GCRA(n, 3600), None, RateLimiterType.GCRA.value),
}

THREAD_HOP = "vorn.Limiter + to_thread"
PEERS = ("limits (async)", "throttled-py (async)")
COLORS = {"vorn.asyncio": "tab:blue", "limits (async)": "tab:orange", "throttled-py (async)": "tab:green",
          THREAD_HOP: "tab:red"}

Check = Callable[[str], Awaitable[bool]]  # identity -> allowed


class Contenders:
    """The clients of each library, made on the running loop."""

    def __init__(self, port: int):
        self.vorn_client = vorn.asyncio.Client("127.0.0.1", port)
        self.blocking_client = vorn.Client("127.0.0.1", port)
        self.limits_storage = RedisStorage(f"async+redis://127.0.0.1:{port}", implementation="redispy")
        self.throttled_store = ThrottledRedisStore(server=f"redis://127.0.0.1:{port}/0")

    def names(self, algorithm: str) -> list[str]:
        has_limits = ALGORITHMS[algorithm][1] is not None
        # For reference, once: the blocking limiter through a thread hop per check.
        reference = [THREAD_HOP] if algorithm == "fixed window" else []
        return (["vorn.asyncio"] + (["limits (async)"] if has_limits else []) + ["throttled-py (async)"]
                + reference)

    def check(self, name: str, algorithm: str, limit: int, namespace: str) -> Check:
        vorn_limit, strategy, throttled_type = ALGORITHMS[algorithm]
        if name == "vorn.asyncio":
            limiter = vorn.asyncio.Limiter(self.vorn_client, namespace)
            item = vorn_limit(limit)

            async def vorn_hit(identity: str) -> bool:
                return (await limiter.hit(identity, item)).allowed

            return vorn_hit
        if name == THREAD_HOP:
            blocking = vorn.Limiter(self.blocking_client, namespace)
            limit_ = vorn_limit(limit)

            async def thread_hop_hit(identity: str) -> bool:
                return (await asyncio.to_thread(blocking.hit, identity, limit_)).allowed

            return thread_hop_hit
        if name == "limits (async)":
            peer = strategy(self.limits_storage)
            parsed = limits.parse(f"{limit}/hour")
            parsed.namespace = namespace

            async def limits_hit(identity: str) -> bool:
                return await peer.hit(parsed, identity)

            return limits_hit
        throttle = Throttled(using=throttled_type, quota=rate_limiter.per_hour(limit), store=self.throttled_store,
                             key_prefix=namespace)

        async def throttled_hit(identity: str) -> bool:
            return not (await throttle.limit(identity)).limited

        return throttled_hit

    async def close(self) -> None:
        await self.vorn_client.close()
        self.blocking_client.close()


@dataclass
class Figures:
    rates: list[float] = field(default_factory=list)
    p50s: list[float] = field(default_factory=list)
    p99s: list[float] = field(default_factory=list)
    lag_p50s: list[float] = field(default_factory=list)
    lag_p99s: list[float] = field(default_factory=list)
    cpus: list[float] = field(default_factory=list)


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


@dataclass
class Timing:
    rate: float  # checks per second
    p50: float  # of the time of a check, seconds
    p99: float
    lag_p50: float  # of the loop's lag, seconds
    lag_p99: float
    cpu: float  # this process's CPU time per check (the ticker's included), seconds


async def timed(check: Check, calls: int, concurrency: int) -> Timing:
    latencies: list[float] = []
    lags: list[float] = []
    running = True

    async def ticker() -> None:
        while running:
            due = time.perf_counter() + 0.001
            await asyncio.sleep(0.001)
            lags.append(time.perf_counter() - due)

    async def task(first: int) -> None:
        for n in range(first, calls, concurrency):
            identity = IDENTITIES[n % len(IDENTITIES)]
            started = time.perf_counter()
            if not await check(identity):
                raise RuntimeError("a timed hit was denied: the limit is too small")
            latencies.append(time.perf_counter() - started)

    ticking = asyncio.create_task(ticker())
    await asyncio.sleep(0.002)
    started, cpu_started = time.perf_counter(), time.process_time()
    await asyncio.gather(*(task(first) for first in range(concurrency)))
    elapsed, cpu = time.perf_counter() - started, time.process_time() - cpu_started
    running = False
    await ticking
    lags = lags or [0.0]
    return Timing(calls / elapsed, percentile(latencies, 0.5), percentile(latencies, 0.99),
                  percentile(lags, 0.5), percentile(lags, 0.99), cpu / calls)


async def denies_over_its_limit(check: Check) -> int:
    """How many of 15 concurrent hits on a fresh identity a limit of 10 lets through."""
    decisions = await asyncio.gather(*(check("sanity") for _ in range(15)))
    return sum(decisions)


async def run(port: int, rounds: int, calls: int) -> dict[tuple[str, str, int], Figures]:
    contenders = Contenders(port)
    figures: dict[tuple[str, str, int], Figures] = {}
    for algorithm in ALGORITHMS:
        for name in contenders.names(algorithm):
            allowed = await denies_over_its_limit(contenders.check(name, algorithm, 10, f"sanity-{algorithm}-{name}"))
            print(f"  {algorithm:15} {name:22} 15 concurrent hits, limit 10: {allowed} allowed", file=sys.stderr)
            if allowed != 10:
                raise SystemExit(f"{name} does not hold its {algorithm} limit")
    for round_number in range(rounds):
        for algorithm in ALGORITHMS:
            names = contenders.names(algorithm)
            shift = round_number % len(names)
            for concurrency in CONCURRENCY:
                for name in names[shift:] + names[:shift]:
                    check = contenders.check(name, algorithm, BIG, f"bench-{round_number}")
                    await timed(check, min(calls, 200), concurrency)  # warm: connections, scripts
                    timing = await timed(check, calls, concurrency)
                    result = figures.setdefault((algorithm, name, concurrency), Figures())
                    result.rates.append(timing.rate)
                    result.p50s.append(timing.p50)
                    result.p99s.append(timing.p99)
                    result.lag_p50s.append(timing.lag_p50)
                    result.lag_p99s.append(timing.lag_p99)
                    result.cpus.append(timing.cpu)
        print(f"  round {round_number + 1}/{rounds} done", file=sys.stderr)
    await contenders.close()
    return figures


def table(figures: dict[tuple[str, str, int], Figures]) -> list[str]:
    lines = ["| check | library | tasks | checks/s | p50 | p99 | loop lag p50 | loop lag p99 | CPU/check "
             "| x best peer |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for algorithm in ALGORITHMS:
        for concurrency in CONCURRENCY:
            rows = {name: result for (a, name, c), result in figures.items() if a == algorithm and c == concurrency}
            best_peer = max(statistics.median(result.rates) for name, result in rows.items() if name in PEERS)
            for name, result in rows.items():
                rate = statistics.median(result.rates)
                ratio = f"{rate / best_peer:.2f}x" if name == "vorn.asyncio" else ""
                lines.append(f"| {algorithm} | {name} | {concurrency} | {rate:,.0f} | "
                             f"{statistics.median(result.p50s) * 1e6:,.0f} us | "
                             f"{statistics.median(result.p99s) * 1e6:,.0f} us | "
                             f"{statistics.median(result.lag_p50s) * 1e3:.2f} ms | "
                             f"{statistics.median(result.lag_p99s) * 1e3:.2f} ms | "
                             f"{statistics.median(result.cpus) * 1e6:.0f} us | {ratio} |")
    return lines


def at_100_tasks(figures: dict[tuple[str, str, int], Figures]) -> list[tuple[str, float, float]]:
    """Per check: vorn.asyncio's rate over the best peer's, and its loop lag p99 (seconds)."""
    results = []
    for algorithm in ALGORITHMS:
        rows = {name: result for (a, name, c), result in figures.items() if a == algorithm and c == 100}
        best_peer = max(statistics.median(result.rates) for name, result in rows.items() if name in PEERS)
        vorn_row = rows["vorn.asyncio"]
        results.append((algorithm, statistics.median(vorn_row.rates) / best_peer,
                        statistics.median(vorn_row.lag_p99s)))
    return results


def chart(figures: dict[tuple[str, str, int], Figures], path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(ALGORITHMS), figsize=(13, 4), sharey=True)
    for axis, algorithm in zip(axes, ALGORITHMS):
        names = [name for name in COLORS if (algorithm, name, CONCURRENCY[0]) in figures]
        width = 0.8 / len(names)
        for index, name in enumerate(names):
            rates = [statistics.median(figures[(algorithm, name, c)].rates) for c in CONCURRENCY]
            axis.bar([x + index * width for x in range(len(CONCURRENCY))], rates, width, label=name,
                     color=COLORS[name])
        axis.set_xticks([x + width * (len(names) - 1) / 2 for x in range(len(CONCURRENCY))],
                        [f"{c} task{'s' if c > 1 else ''}" for c in CONCURRENCY])
        axis.set_title(algorithm)
        axis.legend(fontsize=8)
    axes[0].set_ylabel("checks per second (median)")
    fig.suptitle("One process, one asyncio loop, one redis-server")
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=3000, help="checks per measurement")
    parser.add_argument("--chart", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "asyncio.png"))
    options = parser.parse_args()
    load_before = os.getloadavg()[0]
    started = time.monotonic()
    with private_server() as (port, _folder):
        redis_version = redis.Redis(port=port).info("server")["redis_version"]
        figures = asyncio.run(run(port, options.rounds, options.calls))
    print(f"Run of {datetime.datetime.now():%Y-%m-%d %H:%M}, {os.cpu_count()} cores, "
          f"Python {platform.python_version()}, "
          f"Redis {redis_version}, redis-py {redis.__version__} with hiredis, limits {limits.__version__}, "
          f"throttled-py {throttled.__version__}; load average {load_before:.2f} before, {os.getloadavg()[0]:.2f} "
          f"after; {options.rounds} rounds of {options.calls} checks per row; medians; "
          f"{time.monotonic() - started:.0f} s in all:\n")
    lines = table(figures)
    print("\n".join(lines))
    print("\nTarget: at 100 tasks, in every row, at least 5x the best peer's checks per second and the loop's "
          "lag p99 under 2 ms:")
    for algorithm, ratio, lag_p99 in at_100_tasks(figures):
        verdict = "met" if ratio >= 5 and lag_p99 < 0.002 else "NOT met"
        print(f"  {algorithm:15} {ratio:.2f}x, lag p99 {lag_p99 * 1e3:.2f} ms: {verdict}")
    chart(figures, options.chart)
    print(f"\nChart: {options.chart}")
    from results_file import markdown_table, write

    write("asyncio", "vorn.asyncio against the async limiters of limits and throttled-py",
          [markdown_table("One process, one asyncio loop, medians over the rounds", lines,
                          chart_label=["check", "library", "tasks"], chart_value="checks/s")])


if __name__ == "__main__":
    main()
