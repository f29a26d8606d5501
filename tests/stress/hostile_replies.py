"""Hostile replies: worker processes call every method of their own client
against hostile_redis.py until the time is up. Each call must return a value
of its type or raise RuntimeError (or, for a status text that is not UTF-8,
the UnicodeDecodeError that the binding documents); after each one a call the
server answers honestly must give the honest answer; and the memory of each
worker (RSS and Python's own allocations) must not grow after a warm-up.

    python hostile_replies.py --seconds S --workers W --seed N --result FILE

Appends one JSON record to FILE and exits non-zero on any failure.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import tracemalloc
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from support.hostile_checks import SCRIPT, check_call, hostile_plan, is_outcome  # noqa: E402

# Growth allowed after the warm-up: allocator caches, not leaks.
RSS_SLACK_BYTES = 4 * 2**20
PYTHON_SLACK_BYTES = 256 * 2**10


def rss_bytes() -> int:
    # Hand the allocator's free memory back first: what remains is in use.
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def check_type(method: str, result) -> bool:
    if method in ("ping", "load_script"):
        return isinstance(result, str)
    if method == "check":
        return is_outcome(result)
    return isinstance(result, list) and all(type(x) is int and -2**63 <= x < 2**63 for x in result)


def make_client(kind: str, port: int, pool_size: int, log_file: str):
    """The client under test; the production ones with the breaker off, so
    that every call meets the server."""
    if kind == "_vorn_core":
        import _vorn_core

        return _vorn_core.RedisClient("127.0.0.1", port, pool_size=pool_size, log_file=log_file)
    import vorn

    options = dict(pool_size=pool_size, timeout=2.0, breaker_window=0, log_file=log_file)
    if kind == "vorn.Client":
        return vorn.Client(port=port, **options)
    return vorn.ClusterClient([("127.0.0.1", port)], **options)


def worker(port: int, seconds: float, seed: int, log_file: str, check_rss: bool, kind: str) -> dict:
    rng = random.Random(seed)
    client = make_client(kind, port, rng.choice([1, 2, 3]), log_file)
    calls = [
        ("ping", lambda: client.ping()),
        ("load_script", lambda: client.load_script(SCRIPT)),
        ("eval_sha", lambda: client.eval_sha("hostile", ["k"], [1, -2])),
        ("eval_script", lambda: client.eval_script("hostile", SCRIPT, ["k"], [1], key_prefix="p:")),
    ]
    if kind != "_vorn_core":
        plan = hostile_plan()
        calls.append(("check", lambda: check_call(client, plan)))
    outcomes: Counter = Counter()
    problems: list[str] = []
    started = time.monotonic()
    warm_until = started + seconds * 0.25
    # Samples after the warm-up. Each pooled connection keeps the read buffer
    # of its largest recent reply (megabytes) until its next read, so growth is
    # judged on the lowest samples: early third against last third.
    rss_samples: list[int] = []
    python_samples: list[int] = []
    next_sample = warm_until
    while time.monotonic() - started < seconds and len(problems) < 20:
        method, call = rng.choice(calls)
        try:
            result = call()
            outcomes["value" if check_type(method, result) else "wrong type"] += 1
            if not check_type(method, result):
                problems.append(f"{method} returned {result!r:.80}")
            # A valid reply can be a string of megabytes: not held into the next memory sample.
            del result
        except RuntimeError as error:
            # The server's own text after "Lua error: " and the like is random.
            outcomes["RuntimeError: " + str(error).split(": ")[0]] += 1
        except UnicodeDecodeError:
            outcomes["UnicodeDecodeError (text not UTF-8)"] += 1
        except Exception as error:  # anything else is a fault
            outcomes[f"{type(error).__name__}"] += 1
            problems.append(f"{method} raised {type(error).__name__}: {error}")
        try:
            honest = client.eval_sha("honest", [], [])
            outcomes["honest check"] += 1
            if honest != [424242]:
                problems.append(f"after {method} the honest call returned {honest!r:.80}")
        except Exception as error:
            problems.append(f"after {method} the honest call raised {type(error).__name__}: {error}")
        if time.monotonic() >= next_sample:
            if not tracemalloc.is_tracing():
                tracemalloc.start()
            rss_samples.append(rss_bytes())
            python_samples.append(tracemalloc.get_traced_memory()[0])
            next_sample = time.monotonic() + seconds / 40
    third = max(len(rss_samples) // 3, 1)
    rss_growth = min(rss_samples[-third:]) - min(rss_samples[:third]) if rss_samples else 0
    python_growth = min(python_samples[-third:]) - min(python_samples[:third]) if python_samples else 0
    if check_rss and rss_growth > RSS_SLACK_BYTES:
        problems.append(f"RSS grew by {rss_growth} bytes after the warm-up")
    if python_growth > PYTHON_SLACK_BYTES:
        problems.append(f"Python allocations grew by {python_growth} bytes after the warm-up")
    return {"outcomes": dict(outcomes), "problems": problems, "rss_growth": rss_growth,
            "python_growth": python_growth}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--workers", type=int, default=16)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--result")
    parser.add_argument("--label", default="hostile replies")
    parser.add_argument("--sanitized", action="store_true",
                        help="the module is an ASan build: its memory is judged by the sanitizer, not by RSS")
    parser.add_argument("--client", default="_vorn_core", choices=("_vorn_core", "vorn.Client", "vorn.ClusterClient"))
    parser.add_argument("--worker", nargs=3, metavar=("PORT", "SEED", "OUT"))
    options = parser.parse_args()

    if options.worker:
        port, seed, out = options.worker
        with tempfile.TemporaryDirectory() as folder:
            report = worker(int(port), options.seconds, int(seed), str(Path(folder) / "vorn.log"),
                            not options.sanitized, options.client)
        Path(out).write_text(json.dumps(report))
        return 0

    with tempfile.TemporaryDirectory(prefix="vorn-hostile-") as folder:
        stats = Path(folder) / "stats.json"
        # The server is plain Python: no sanitizer runtime for it.
        server_env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        server = subprocess.Popen([sys.executable, str(HERE / "hostile_redis.py"), "--seed", str(options.seed),
                                   "--stats", str(stats)], stdout=subprocess.PIPE, text=True, env=server_env)
        port = int(server.stdout.readline())
        workers = []
        for number in range(options.workers):
            out = Path(folder) / f"worker-{number}.json"
            command = [sys.executable, "-X", "faulthandler", __file__, "--seconds", str(options.seconds),
                       *(["--sanitized"] if options.sanitized else []), "--client", options.client,
                       "--worker", str(port), str(options.seed * 1000 + number), str(out)]
            workers.append((subprocess.Popen(command), out))
        crashes, problems, outcomes = 0, [], Counter()
        rss_growth = python_growth = 0
        deadline = time.monotonic() + options.seconds + 60
        for process, out in workers:
            try:
                code = process.wait(timeout=max(deadline - time.monotonic(), 1))
            except subprocess.TimeoutExpired:
                # SIGABRT first: faulthandler prints where each thread waits.
                process.send_signal(signal.SIGABRT)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                problems.append("a worker hung and was killed")
                continue
            if code != 0 or not out.exists():
                crashes += 1
                problems.append(f"worker exited with {code}")
                continue
            report = json.loads(out.read_text())
            outcomes.update(report["outcomes"])
            problems += report["problems"]
            rss_growth = max(rss_growth, report["rss_growth"])
            python_growth = max(python_growth, report["python_growth"])
        server.terminate()
        server.wait()
        server.stdout.close()
        replies = json.loads(stats.read_text()) if stats.exists() else {}

    calls = sum(count for outcome, count in outcomes.items() if outcome != "honest check")
    failures = {outcome: count for outcome, count in outcomes.items() if outcome not in ("value", "honest check")}
    record = {
        "part": options.label,
        "tried": f"{sum(replies.values()):,} random replies to {options.workers} processes of "
                 f"{options.client} (+ an honest call after each)",
        "calls": calls + outcomes["honest check"],
        "failed": sum(failures.values()),
        "why": summarize(failures),
        "crashes": crashes,
        "leaks": (f"Python allocations +{python_growth / 1024:.0f} KiB after warm-up (ASan judges native memory)"
                  if options.sanitized else
                  f"growth after warm-up: RSS +{rss_growth / 2**20:.1f} MiB, Python +{python_growth / 1024:.0f} KiB"),
        "problems": problems[:20],
        "outcomes": dict(Counter(failures).most_common()),
        "replies": replies,
    }
    if options.result:
        with open(options.result, "a") as file:
            file.write(json.dumps(record) + "\n")
    print(json.dumps(record, indent=1))
    return 1 if problems or crashes else 0


def summarize(failures: dict) -> str:
    groups: Counter = Counter()
    for outcome, count in failures.items():
        groups[outcome.split(" (")[0] if outcome.startswith("RuntimeError") else outcome] += count
    return ", ".join(f"{count} {outcome}" for outcome, count in groups.most_common(4))


if __name__ == "__main__":
    sys.exit(main())
