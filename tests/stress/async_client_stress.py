"""vorn.asyncio.Client under stress, on the default loop and on uvloop, one
worker process per loop:

- hostile: pipelined batches of random calls against hostile_redis.py
  (random RESP, replies nobody asked for, pushes, closes mid-reply). Each call
  returns a value of its type or raises RuntimeError; after each batch a call
  the server answers honestly gives the honest answer.
- chaos: calls that each echo their own number, through a proxy to a real
  redis-server that splits replies into random pieces and drops connections,
  with a third of the awaits cancelled. Every answer that arrives must be the
  caller's own number.

Both count calls, wrong answers and crashes, and check that Python's own
allocations stay flat after a warm-up.

    python async_client_stress.py {hostile,chaos} --seconds S --seed N --result FILE

Appends one JSON record to FILE and exits non-zero on any failure.
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import tracemalloc
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from support.chaos_proxy import ChaosProxy  # noqa: E402
from support.hostile_checks import check_call, hostile_plan, is_outcome  # noqa: E402
from support.servers import RedisServer  # noqa: E402

LOOPS = ("asyncio", "uvloop")
ECHO = "return {tonumber(ARGV[1])}"
ECHO_SHA = hashlib.sha1(ECHO.encode()).hexdigest()
PYTHON_SLACK_BYTES = 256 * 2**10


def check_type(method: str, result) -> bool:
    if method in ("ping", "load_script"):
        return isinstance(result, str)
    if method == "check":
        return is_outcome(result)
    return isinstance(result, list) and all(type(x) is int for x in result)


class Tally:
    def __init__(self) -> None:
        self.outcomes: Counter = Counter()
        self.problems: list[str] = []
        self.samples: list[int] = []

    def sample(self) -> None:
        if not tracemalloc.is_tracing():
            tracemalloc.start()
        self.samples.append(tracemalloc.get_traced_memory()[0])

    def growth(self) -> int:
        third = max(len(self.samples) // 3, 1)
        return min(self.samples[-third:]) - min(self.samples[:third]) if self.samples else 0


async def hostile_rounds(port: int, seconds: float, rng: random.Random, tally: Tally) -> None:
    import vorn.asyncio

    client = vorn.asyncio.Client("127.0.0.1", port, pool_size=rng.choice([1, 2]), timeout=2, retry_attempts=1,
                                 breaker_window=0)
    plan = hostile_plan()
    calls = {
        "ping": lambda: client.ping(),
        "load_script": lambda: client.load_script("return 1"),
        "eval_sha": lambda: client.eval_sha("hostile", ["k"], [1, -2]),
        "eval_script": lambda: client.eval_script("hostile", "return 1", ["k"], [1], "p:"),
        "check": lambda: check_call(client, plan),
    }
    end = time.monotonic() + seconds
    next_sample = time.monotonic() + seconds * 0.25
    while time.monotonic() < end and len(tally.problems) < 20:
        methods = [rng.choice(list(calls)) for _ in range(rng.randint(1, 6))]
        outcomes = await asyncio.gather(*(calls[method]() for method in methods), return_exceptions=True)
        for method, outcome in zip(methods, outcomes):
            if isinstance(outcome, RuntimeError):
                tally.outcomes["RuntimeError: " + str(outcome).split(": ")[0]] += 1
            elif isinstance(outcome, UnicodeDecodeError):
                tally.outcomes["UnicodeDecodeError (text not UTF-8)"] += 1
            elif isinstance(outcome, BaseException):
                tally.problems.append(f"{method} raised {type(outcome).__name__}: {outcome}")
            elif check_type(method, outcome):
                tally.outcomes["value"] += 1
            else:
                tally.problems.append(f"{method} returned {outcome!r:.80}")
        del outcomes
        # A batch may have failed its connection: the honest call may need a retry.
        for _attempt in range(3):
            try:
                honest = await client.eval_sha("honest", [], [])
            except RuntimeError:
                continue
            tally.outcomes["honest check"] += 1
            if honest != [424242]:
                tally.problems.append(f"after {methods} the honest call returned {honest!r:.80}")
            break
        else:
            tally.problems.append(f"after {methods} three honest calls failed")
        if time.monotonic() >= next_sample:
            tally.sample()
            next_sample = time.monotonic() + seconds / 40
    await client.close()


async def chaos_rounds(port: int, seconds: float, rng: random.Random, tally: Tally) -> None:
    import vorn.asyncio

    client = vorn.asyncio.Client("127.0.0.1", port, pool_size=2, timeout=2, retry_attempts=1,
                                 breaker_window=0)
    end = time.monotonic() + seconds
    next_sample = time.monotonic() + seconds * 0.25
    number = 0
    while time.monotonic() < end and len(tally.problems) < 20:
        numbers = range(number, number + rng.randint(1, 40))
        number = numbers.stop
        tasks = [asyncio.ensure_future(client.eval_script(ECHO_SHA, ECHO, [], [n])) for n in numbers]
        await asyncio.sleep(0)
        for task in tasks:
            if rng.random() < 1 / 3:
                task.cancel()
        for n, outcome in zip(numbers, await asyncio.gather(*tasks, return_exceptions=True)):
            if isinstance(outcome, asyncio.CancelledError):
                tally.outcomes["cancelled"] += 1
            elif isinstance(outcome, RuntimeError):
                tally.outcomes["RuntimeError: " + str(outcome).split(": ")[0]] += 1
            elif isinstance(outcome, BaseException):
                tally.problems.append(f"call {n} raised {type(outcome).__name__}: {outcome}")
            elif outcome == [n]:
                tally.outcomes["right"] += 1
            else:
                tally.outcomes["wrong"] += 1
                tally.problems.append(f"call {n} got {outcome!r:.80}")
        if time.monotonic() >= next_sample:
            tally.sample()
            next_sample = time.monotonic() + seconds / 40
    await client.close()


def worker(mode: str, loop: str, port: int, seconds: float, seed: int, out: str) -> None:
    tally = Tally()
    rounds = hostile_rounds if mode == "hostile" else chaos_rounds
    factory = None
    if loop == "uvloop":
        import uvloop

        factory = uvloop.new_event_loop
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(rounds(port, seconds, random.Random(seed), tally))
    growth = tally.growth()
    if growth > PYTHON_SLACK_BYTES:
        tally.problems.append(f"Python allocations grew by {growth} bytes after the warm-up")
    Path(out).write_text(json.dumps({"outcomes": dict(tally.outcomes), "problems": tally.problems,
                                     "python_growth": growth}))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["hostile", "chaos"])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--result")
    parser.add_argument("--worker", nargs=4, metavar=("LOOP", "PORT", "SEED", "OUT"))
    options = parser.parse_args()

    if options.worker:
        loop, port, seed, out = options.worker
        worker(options.mode, loop, int(port), options.seconds, int(seed), out)
        return 0

    with tempfile.TemporaryDirectory(prefix="vorn-async-stress-") as folder:
        server_env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        stats = Path(folder) / "stats.json"
        hostile = redis = proxy = None
        if options.mode == "hostile":
            hostile = subprocess.Popen([sys.executable, str(HERE / "hostile_redis.py"), "--seed", str(options.seed),
                                        "--stats", str(stats)], stdout=subprocess.PIPE, text=True, env=server_env)
            port = int(hostile.stdout.readline())
        else:
            redis = RedisServer(Path(folder))
            redis.start()
            proxy = ChaosProxy(redis.port, options.seed)
            port = proxy.port
        workers = []
        for number, loop in enumerate(LOOPS):
            out = Path(folder) / f"worker-{loop}.json"
            command = [sys.executable, "-X", "faulthandler", __file__, options.mode, "--seconds",
                       str(options.seconds), "--worker", loop, str(port), str(options.seed * 1000 + number), str(out)]
            workers.append((loop, subprocess.Popen(command), out))
        crashes, problems, outcomes, growth = 0, [], Counter(), 0
        deadline = time.monotonic() + options.seconds + 60
        for loop, process, out in workers:
            try:
                code = process.wait(timeout=max(deadline - time.monotonic(), 1))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                problems.append(f"the {loop} worker hung and was killed")
                continue
            if code != 0 or not out.exists():
                crashes += 1
                problems.append(f"the {loop} worker exited with {code}")
                continue
            report = json.loads(out.read_text())
            outcomes.update(report["outcomes"])
            problems += [f"{loop}: {problem}" for problem in report["problems"]]
            growth = max(growth, report["python_growth"])
        if hostile is not None:
            hostile.terminate()
            hostile.wait()
            hostile.stdout.close()
        if redis is not None:
            redis.stop()
        replies = json.loads(stats.read_text()) if stats.exists() else {}

    good = ("value", "honest check", "right", "cancelled")
    failures = {outcome: count for outcome, count in outcomes.items() if outcome not in good}
    if options.mode == "hostile":
        tried = f"{sum(replies.values()):,} random replies to vorn.asyncio on asyncio and uvloop"
    else:
        tried = (f"echo calls through a proxy that split {proxy.splits:,} replies and dropped "
                 f"{proxy.drops:,} connections, a third of the awaits cancelled, on asyncio and uvloop")
    record = {
        "part": f"async client, {'hostile replies' if options.mode == 'hostile' else 'chaos proxy'}",
        "tried": tried,
        "calls": sum(outcomes.values()),
        "failed": sum(failures.values()),
        "why": ", ".join(f"{count} {outcome}" for outcome, count in Counter(failures).most_common(4)),
        "crashes": crashes,
        "leaks": f"Python allocations +{growth / 1024:.0f} KiB after warm-up",
        "problems": problems[:20],
        "outcomes": dict(outcomes),
    }
    if options.result:
        with open(options.result, "a") as file:
            file.write(json.dumps(record) + "\n")
    print(json.dumps(record, indent=1))
    return 1 if problems or crashes or outcomes["wrong"] else 0


if __name__ == "__main__":
    sys.exit(main())
