"""vorn on a Redis Cluster of three primaries (with a replica each) against
vorn on one redis-server, all private, on this machine, in the same run.

The same two-limit check (a fixed window and a sliding window, one script
call) through vorn.ClusterClient and vorn.Client: checks per second from one
and from four processes, and the median time of one check. On one 2-core
machine the cluster cannot be faster: its six servers share the cores, and
every write is also applied by a replica. So the cost of routing itself is
measured apart, on one server in cluster mode that serves every slot, reached
through vorn.Client (no routing) and through vorn.ClusterClient (slot map,
routing): the time of one check at one process (target: at most 1.10x).
Rounds alternate the order; the tables give medians and the median of the
per-round ratios.

    python bench/bench_cluster.py [--rounds 5] [--calls 4000]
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
from dataclasses import dataclass
from multiprocessing.pool import Pool
from pathlib import Path

import vorn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from private_redis import start_private_server  # noqa: E402
from support.cluster import PrivateCluster  # noqa: E402

LIMITS = [vorn.FixedWindow(1_000_000, 3600), vorn.SlidingWindow(1_000_000, 3600)]
IDENTITIES = 1000
LATENCY_TARGET = 1.10
# What each measurement checks through, and from how many processes.
SUBJECTS = {
    "server": "vorn.Client, one server",
    "cluster": "vorn.ClusterClient, 3 primaries + 3 replicas",
    "one node, plain": "vorn.Client, one cluster node serving every slot",
    "one node, routed": "vorn.ClusterClient, the same node",
}
CONFIGURATIONS = [("server", 1), ("cluster", 1), ("server", 4), ("cluster", 4),
                  ("one node, plain", 1), ("one node, routed", 1)]

_limiters: dict[str, vorn.Limiter] = {}


def _start_worker(port: int, cluster_url: str, one_node_port: int) -> None:
    _limiters["server"] = vorn.Limiter(vorn.Client("127.0.0.1", port, pool_size=1), "bench")
    _limiters["cluster"] = vorn.Limiter(vorn.connect(cluster_url, pool_size=1), "bench")
    _limiters["one node, plain"] = vorn.Limiter(vorn.Client("127.0.0.1", one_node_port, pool_size=1), "bench")
    _limiters["one node, routed"] = vorn.Limiter(
        vorn.connect(f"redis+cluster://127.0.0.1:{one_node_port}", pool_size=1), "bench")


def timed_run(subject: str, worker: int, calls: int, start_at: float) -> tuple[float, float, list[int], float]:
    """Runs `calls` checks from `start_at` on; returns (start, end, latencies in
    ns, the process's CPU time in seconds)."""
    limiter = _limiters[subject]
    identities = [f"user:{worker}:{i}" for i in range(IDENTITIES)]
    latencies = []
    while time.time() < start_at:
        time.sleep(0.001)
    started = time.perf_counter()
    cpu_started = time.process_time()
    clock = time.perf_counter_ns
    for i in range(calls):
        before = clock()
        limiter.hit(identities[i % IDENTITIES], LIMITS)
        latencies.append(clock() - before)
    ended = time.perf_counter()
    cpu = time.process_time() - cpu_started
    return time.time() - (ended - started), time.time(), latencies, cpu


@dataclass
class Result:
    calls_per_second: float
    median_latency_us: float
    # The client's own work per check (Python, routing, hashing, system
    # calls), which waiting for a busy machine's scheduler does not inflate.
    client_cpu_us: float


def measure(pool: Pool, subject: str, processes: int, calls: int) -> Result:
    start_at = time.time() + 0.2
    jobs = [pool.apply_async(timed_run, (subject, worker, calls, start_at)) for worker in range(processes)]
    runs = [job.get() for job in jobs]
    wall = max(end for _, end, _, _ in runs) - min(start for start, _, _, _ in runs)
    latencies = [latency for _, _, run, _ in runs for latency in run]
    cpu = sum(cpu for *_, cpu in runs)
    return Result(processes * calls / wall, statistics.median(latencies) / 1000, cpu / (processes * calls) * 1e6)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=4000, help="checks per process and measurement")
    options = parser.parse_args()
    print(f"{datetime.date.today()}, Python {sys.version.split()[0]}, {multiprocessing.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as folder:
        server, port = start_private_server(folder)
        cluster = PrivateCluster(Path(folder) / "cluster")
        one_node = PrivateCluster(Path(folder) / "one-node", primaries=1, replicas=0)
        try:
            cluster.start()
            one_node.start()
            run(port, cluster.url, one_node.nodes[0].port, options)
            print(f"load average {os.getloadavg()[0]:.1f} at the end")
        finally:
            one_node.stop()
            cluster.stop()
            server.terminate()
            server.wait()


def run(port: int, cluster_url: str, one_node_port: int, options: argparse.Namespace) -> None:
    results: dict[tuple[str, int], list[Result]] = {configuration: [] for configuration in CONFIGURATIONS}
    context = multiprocessing.get_context("spawn")
    with context.Pool(4, initializer=_start_worker, initargs=(port, cluster_url, one_node_port)) as pool:
        for subject, processes in CONFIGURATIONS:  # warm-up: connections open, scripts cached
            measure(pool, subject, processes, 200)
        for round_number in range(options.rounds):
            # Pairs side by side, each pair's order alternating by round.
            for first in range(0, len(CONFIGURATIONS), 2):
                pair = CONFIGURATIONS[first:first + 2]
                for subject, processes in pair if round_number % 2 == 0 else pair[::-1]:
                    results[subject, processes].append(measure(pool, subject, processes, options.calls))
            print(f"round {round_number + 1} of {options.rounds} done", file=sys.stderr)
    report(results)
    from results_file import table, write

    write("cluster", "A Redis Cluster against one server: a check of two limits in one script call",
          [table("Medians over the rounds",
                 ["checks through", "processes", "checks/s", "median us", "client CPU us"],
                 [[SUBJECTS[subject], processes, round(statistics.median(r.calls_per_second for r in runs)),
                   round(statistics.median(r.median_latency_us for r in runs)),
                   round(statistics.median(r.client_cpu_us for r in runs))]
                  for (subject, processes), runs in results.items()],
                 chart_label=["checks through", "processes"], chart_value="checks/s")])


def ratio(ours: list[Result], theirs: list[Result], of) -> float:
    return statistics.median(of(a) / of(b) for a, b in zip(ours, theirs))


def report(results: dict[tuple[str, int], list[Result]]) -> None:
    print()
    print("| checks through | processes | checks/s | median time of a check | client CPU per check |")
    print("|---|---:|---:|---:|---:|")
    for subject, processes in CONFIGURATIONS:
        runs = results[subject, processes]
        print(f"| {SUBJECTS[subject]} | {processes} | {statistics.median(r.calls_per_second for r in runs):,.0f} "
              f"| {statistics.median(r.median_latency_us for r in runs):.0f} us "
              f"| {statistics.median(r.client_cpu_us for r in runs):.0f} us |")
    print()
    rate = lambda r: r.calls_per_second  # noqa: E731
    time_of = lambda r: r.median_latency_us  # noqa: E731
    cpu_of = lambda r: r.client_cpu_us  # noqa: E731
    for processes in (1, 4):
        cluster, server = results["cluster", processes], results["server", processes]
        print(f"cluster/server at {processes} process{'es' if processes > 1 else ''}: "
              f"checks/s {ratio(cluster, server, rate):.2f}x, time of a check {ratio(cluster, server, time_of):.2f}x")
    routed, plain = results["one node, routed", 1], results["one node, plain", 1]
    routing = ratio(routed, plain, time_of)
    print(f"cost of routing at one process, routed/plain on one node: time of a check {routing:.2f}x "
          f"(target {LATENCY_TARGET:.2f}x: {'met' if routing <= LATENCY_TARGET else 'NOT met'}), "
          f"client CPU per check {ratio(routed, plain, cpu_of):.2f}x")


if __name__ == "__main__":
    main()
