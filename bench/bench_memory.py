"""The embedded engine against the in-memory storages of Python rate
limiters: checks per second on one thread, for GCRA, sliding window, fixed
window and sliding log, against `limits` (MemoryStorage), throttled-py
(MemoryStore) and pyrate-limiter (InMemoryBucket) where they have the
algorithm; then vorn on four threads against one; then where a vorn check's
time goes. Every engine checks the same stream: 1,000 identities in turn,
each allowed 1,000 hits an hour, so every check is allowed.

    python bench/bench_memory.py [--checks N] [--runs N]

Medians of the runs; the ratios are taken within one run. No server.
"""

from __future__ import annotations

import argparse
import hashlib
import statistics
import threading
import time
from collections.abc import Callable

import limits
import limits.storage
import limits.strategies
import pyrate_limiter
import throttled
from pyrate_limiter import BucketFactory, Duration, InMemoryBucket, Rate, RateItem
from throttled import RateLimiterType, Throttled, rate_limiter
from throttled import store as throttled_store

import vorn
from results_file import table, write
from vorn.tokens import next_token

IDENTITIES = [f"user:{n}" for n in range(1000)]
LIMIT = 1000  # hits an hour per identity

Hit = Callable[[str], bool]


class PerIdentity(BucketFactory):
    """pyrate-limiter's in-memory bucket, one per identity, as the others keep one counter each."""

    def __init__(self) -> None:
        super().__init__()
        self.buckets: dict[str, InMemoryBucket] = {}
        self.rates = [Rate(LIMIT, Duration.HOUR)]

    def wrap_item(self, name: str, weight: int = 1) -> RateItem:
        return RateItem(name, time.time_ns() // 1_000_000, weight=weight)

    def get(self, item: RateItem) -> InMemoryBucket:
        bucket = self.buckets.get(item.name)
        if bucket is None:
            bucket = self.buckets[item.name] = InMemoryBucket(self.rates)
        return bucket


def vorn_hit(limit: vorn.Limit) -> Hit:
    limiter = vorn.Limiter(vorn.MemoryClient(), "bench")
    return lambda identity: limiter.hit(identity, limit).allowed


def limits_hit(strategy: type[limits.strategies.RateLimiter]) -> Hit:
    peer = strategy(limits.storage.MemoryStorage())
    item = limits.parse(f"{LIMIT}/hour")
    return lambda identity: peer.hit(item, identity)


def throttled_hit(kind: str) -> Hit:
    throttle = Throttled(using=kind, quota=rate_limiter.per_hour(LIMIT, burst=LIMIT),
                         store=throttled_store.MemoryStore())
    return lambda identity: not throttle.limit(identity).limited


def pyrate_hit() -> Hit:
    limiter = pyrate_limiter.Limiter(PerIdentity())
    return lambda identity: limiter.try_acquire(identity, blocking=False) is True


# algorithm: (vorn's limit, {peer: maker})
ALGORITHMS: dict[str, tuple[vorn.Limit, dict[str, Callable[[], Hit]]]] = {
    "GCRA": (vorn.GCRA(rate=LIMIT, period=3600), {
        "throttled-py": lambda: throttled_hit(RateLimiterType.GCRA.value)}),
    "sliding window": (vorn.SlidingWindow(limit=LIMIT, period=3600), {
        "limits": lambda: limits_hit(limits.strategies.SlidingWindowCounterRateLimiter),
        "throttled-py": lambda: throttled_hit(RateLimiterType.SLIDING_WINDOW.value)}),
    "fixed window": (vorn.FixedWindow(limit=LIMIT, period=3600), {
        "limits": lambda: limits_hit(limits.strategies.FixedWindowRateLimiter),
        "throttled-py": lambda: throttled_hit(RateLimiterType.FIXED_WINDOW.value)}),
    "sliding log": (vorn.SlidingLog(limit=LIMIT, period=3600), {
        "limits": lambda: limits_hit(limits.strategies.MovingWindowRateLimiter),
        "pyrate-limiter": pyrate_hit}),
}


def rate(hit: Hit, checks: int, threads: int = 1) -> float:
    """Checks per second of `threads` threads sharing `checks` checks."""
    share = checks // threads

    def work(offset: int) -> None:
        for n in range(offset, offset + share):
            if not hit(IDENTITIES[n % len(IDENTITIES)]):
                raise AssertionError("a check was denied: the stream should fit the limits")

    workers = [threading.Thread(target=work, args=(n * share,)) for n in range(threads)]
    started = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return share * threads / (time.perf_counter() - started)


def median_rate(make: Callable[[], Hit], checks: int, runs: int, threads: int = 1) -> float:
    # A fresh engine per run: every run starts from empty counters.
    return statistics.median(rate(make(), checks, threads) for _ in range(runs))


class AnswersAtOnce:
    """A client that runs nothing and answers every check allowed: what the
    limiter's own Python work costs."""

    def load_script(self, script: str) -> str:
        return ""

    def eval_script(self, script_sha: str, script_content: str, keys: object, args: object,
                    key_prefix: str = "") -> list[int]:
        return [1, 1, LIMIT - 1, -1, 3600, 0]


def where_the_time_goes(checks: int, runs: int) -> list[list[object]]:
    """The cost of one GCRA check, step by step, in microseconds. Each call
    sends a fresh token, as a hit does: a repeated token would find the hit
    already counted and skip the script's work."""
    client = vorn.MemoryClient()
    limiter = vorn.Limiter(client, "costs")
    bare = vorn.Limiter(AnswersAtOnce(), "costs")
    limit = vorn.GCRA(rate=1_000_000, period=3600)
    plan = limiter._plan(limit)
    prefix = vorn.limiter.key_prefix(limiter._key_start, "user:1")
    keys = plan.keys("user:1")
    hashed = [prefix + hashlib.sha256(key).hexdigest() for key in keys]
    trivial = client.load_script("return 1")

    def args() -> list[int]:
        return [-1, 1, 1, next_token(), *plan.args]

    def each(call: Callable[[], object]) -> float:
        def one() -> float:
            started = time.perf_counter()
            for _ in range(checks):
                call()
            return (time.perf_counter() - started) / checks * 1e6
        return statistics.median(one() for _ in range(runs))

    steps = [
        ("limiter.hit (the whole check)", lambda: limiter.hit("user:1", limit)),
        ("limiter.hit on a client that answers at once (the Python layer)",
         lambda: bare.hit("user:1", limit)),
        ("client.eval_script (keys hashed, script run)",
         lambda: client.eval_script(plan.script.sha, plan.script.text, keys, args(), prefix)),
        ("client.eval_sha (hashed keys given: the script)", lambda: client.eval_sha(plan.script.sha, hashed, args())),
        ("client.eval_sha of `return 1` (the call alone)", lambda: client.eval_sha(trivial, [], [])),
    ]
    return [[name, round(each(call), 2)] for name, call in steps]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--checks", type=int, default=20_000)
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    checks, runs = options.checks, options.runs

    rows = []
    thread_rows = []
    for algorithm, (limit, peers) in ALGORITHMS.items():
        ours = median_rate(lambda limit=limit: vorn_hit(limit), checks, runs)
        theirs = {name: median_rate(make, checks, runs) for name, make in peers.items()}
        best_name, best = max(theirs.items(), key=lambda item: item[1])
        rows.append([algorithm, round(ours), *(round(theirs[name]) if name in theirs else None
                                               for name in ("limits", "throttled-py", "pyrate-limiter")),
                     best_name, round(ours / best, 2)])
        four = median_rate(lambda limit=limit: vorn_hit(limit), checks, runs, threads=4)
        thread_rows.append([algorithm, round(ours), round(four), round(four / ours, 2)])

    columns = ["algorithm", "vorn (memory)", "limits", "throttled-py", "pyrate-limiter", "fastest peer",
               "vorn / fastest"]
    print(f"Checks per second on one thread ({checks:,} checks, median of {runs} runs):\n")
    print(" | ".join(columns))
    for row in rows:
        print(" | ".join("-" if cell is None else f"{cell:,}" if isinstance(cell, int) else str(cell) for cell in row))
    print("\nvorn on the embedded engine, one thread against four:\n")
    thread_columns = ["algorithm", "1 thread", "4 threads", "4 / 1"]
    print(" | ".join(thread_columns))
    for row in thread_rows:
        print(" | ".join(f"{cell:,}" if isinstance(cell, int) else str(cell) for cell in row))
    costs = where_the_time_goes(checks, runs)
    print("\nWhere a GCRA check's time goes (microseconds per call):\n")
    for name, micros in costs:
        print(f"{name:<66} {micros:>8}")
    write("memory", "The embedded engine against the in-memory storages of Python peers", [
        table("Checks per second, one thread", columns, rows, chart_label=["algorithm"],
              chart_value="vorn / fastest"),
        table("vorn on the embedded engine: one thread against four", thread_columns, thread_rows),
        table("Where a GCRA check's time goes (microseconds per call)", ["step", "us"], costs)],
        notes=[f"limits {limits.__version__}, throttled-py {throttled.__version__}, "
               f"pyrate-limiter {pyrate_limiter.__version__ if hasattr(pyrate_limiter, '__version__') else '?'}"])


if __name__ == "__main__":
    main()
