"""The blocking production clients through a chaos proxy: vorn.Client to one
redis-server, vorn.ClusterClient to a private three-primary cluster whose
nodes announce their proxies' ports (so every connection the client opens,
map refreshes and redirections included, goes through a proxy). The proxies
split replies into random pieces and drop connections after the server may
have run the commands.

Eight threads call a script that echoes each caller's own number, on keys
spread over every slot range. Every answer that arrives must be the caller's
own number; a call may fail only with the client's own errors (the dropped
connection). Python's allocations and the process's open descriptors must
stay flat after a warm-up.

    python blocking_chaos.py --client {vorn.Client,vorn.ClusterClient} --seconds S --seed N --result FILE

Appends one JSON record to FILE and exits non-zero on any failure.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import sys
import tempfile
import threading
import time
import tracemalloc
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import vorn  # noqa: E402
from support.chaos_proxy import ChaosProxy  # noqa: E402
from support.cluster import PrivateCluster  # noqa: E402
from support.servers import RedisServer  # noqa: E402

THREADS = 8
ECHO = "return {tonumber(ARGV[1])}"
ECHO_SHA = hashlib.sha1(ECHO.encode()).hexdigest()
PYTHON_SLACK_BYTES = 256 * 2**10
DESCRIPTOR_SLACK = 8


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


class Tally:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.outcomes: Counter = Counter()
        self.problems: list[str] = []

    def add(self, outcome: str, problem: str | None = None) -> None:
        with self.lock:
            self.outcomes[outcome] += 1
            if problem is not None and len(self.problems) < 20:
                self.problems.append(problem)


def caller(client, first: int, end: float, tally: Tally) -> None:
    number = first
    while time.monotonic() < end and len(tally.problems) < 20:
        number += THREADS
        key = f"{{k{number % 64}}}"  # 64 hash tags: every primary of the cluster gets its share
        try:
            answer = client.eval_script(ECHO_SHA, ECHO, [key], [number])
        except vorn.VornError as error:
            tally.add(f"{type(error).__name__}")
        except Exception as error:  # anything else is a fault
            tally.add(type(error).__name__, f"call {number} raised {type(error).__name__}: {error}")
        else:
            if answer == [number]:
                tally.add("right")
            else:
                tally.add("wrong", f"call {number} got {answer!r:.80}")


def run(client, seconds: float, tally: Tally) -> dict:
    """THREADS callers for `seconds`, sampling memory and descriptors between
    rounds of a tenth of the time after a quarter of it."""
    tracemalloc.start()
    samples: list[tuple[int, int]] = []
    end = time.monotonic() + seconds
    step = seconds / 10
    while (now := time.monotonic()) < end:
        until = min(end, now + step)
        threads = [threading.Thread(target=caller, args=(client, n, until, tally)) for n in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if time.monotonic() > end - seconds * 0.75:
            samples.append((tracemalloc.get_traced_memory()[0], open_descriptors()))
    tracemalloc.stop()
    third = max(len(samples) // 3, 1)
    python_growth = min(s[0] for s in samples[-third:]) - min(s[0] for s in samples[:third]) if samples else 0
    descriptor_growth = min(s[1] for s in samples[-third:]) - min(s[1] for s in samples[:third]) if samples else 0
    return {"python_growth": python_growth, "descriptor_growth": descriptor_growth}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", choices=["vorn.Client", "vorn.ClusterClient"], required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--result")
    options = parser.parse_args()
    tally = Tally()

    with tempfile.TemporaryDirectory(prefix="vorn-chaos-") as folder:
        client_options = dict(pool_size=4, timeout=2.0, retry_attempts=1, breaker_window=0,
                              log_file=str(Path(folder) / "vorn.log"))
        if options.client == "vorn.Client":
            server = RedisServer(Path(folder))
            server.start()
            proxies = [ChaosProxy(server.port, options.seed)]
            stop = server.stop
            client = vorn.Client(port=proxies[0].port, **client_options)
        else:
            cluster = PrivateCluster(Path(folder), primaries=3, replicas=0)
            cluster.start()
            stop = cluster.stop
            proxies = []
            for number, node in enumerate(cluster.nodes):
                proxy = ChaosProxy(node.port, options.seed * 100 + number)
                # The node names its proxy in the slot map and in redirections.
                node("CONFIG", "SET", "cluster-announce-port", str(proxy.port))
                proxies.append(proxy)
            client = vorn.ClusterClient([("127.0.0.1", proxies[0].port)], **client_options)
        try:
            growth = run(client, options.seconds, tally)
            client.close()
        finally:
            for proxy in proxies:
                proxy.close()
            stop()

    if growth["python_growth"] > PYTHON_SLACK_BYTES:
        tally.problems.append(f"Python allocations grew by {growth['python_growth']} bytes after the warm-up")
    if growth["descriptor_growth"] > DESCRIPTOR_SLACK:
        tally.problems.append(f"open descriptors grew by {growth['descriptor_growth']} after the warm-up")
    if any(proxy.splits == 0 for proxy in proxies):
        tally.problems.append("a proxy carried no replies: the client reached a server around it")
    outcomes = tally.outcomes
    failures = {outcome: count for outcome, count in outcomes.items() if outcome != "right"}
    splits = sum(proxy.splits for proxy in proxies)
    drops = sum(proxy.drops for proxy in proxies)
    record = {
        "part": f"{options.client}, chaos proxy",
        "tried": (f"echo calls from {THREADS} threads through proxies that split {splits:,} replies and dropped "
                  f"{drops:,} connections"),
        "calls": sum(outcomes.values()),
        "failed": sum(failures.values()),
        "why": ", ".join(f"{count} {outcome}" for outcome, count in Counter(failures).most_common(4)),
        "crashes": 0,
        "leaks": (f"Python allocations {growth['python_growth'] / 1024:+.0f} KiB, "
                  f"descriptors {growth['descriptor_growth']:+d} after warm-up"),
        "problems": tally.problems[:20],
        "outcomes": dict(outcomes),
    }
    if options.result:
        with open(options.result, "a") as file:
            file.write(json.dumps(record) + "\n")
    print(json.dumps(record, indent=1))
    return 1 if tally.problems or outcomes["wrong"] or not outcomes["right"] else 0


if __name__ == "__main__":
    sys.exit(main())
