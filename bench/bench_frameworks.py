"""What rate limiting costs a web app: requests per second and p50/p99
latency of a trivial endpoint with no limiter, with vorn, and with the
framework's usual peer (slowapi for FastAPI, Flask-Limiter, django-ratelimit),
each app served by 4 worker processes against the same private redis-server,
loaded by wrk over keep-alive connections. The limit is never reached.

    python bench/bench_frameworks.py [--seconds 10] [--rounds 3] [--frameworks fastapi,flask,django]

Variants are measured in turn, round after round, and each figure is the
median of its rounds; the ratios compare figures of the same run.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from private_redis import private_server  # noqa: E402
from results_file import table, write  # noqa: E402

APPS = Path(__file__).resolve().parent / "frameworks"
PEERS = {"fastapi": "slowapi", "flask": "Flask-Limiter", "django": "django-ratelimit"}
SERVERS = {
    "fastapi": ["uvicorn", "--workers", "4", "--port", "{port}", "--log-level", "warning", "--no-access-log",
                "fastapi_bench:app"],
    "flask": ["gunicorn", "-w", "4", "-k", "gthread", "--threads", "4", "-b", "127.0.0.1:{port}", "flask_bench:app"],
    "django": ["gunicorn", "-w", "4", "-k", "gthread", "--threads", "4", "-b", "127.0.0.1:{port}",
               "django_bench:application"],
}
VARIANTS = ("none", "vorn", "peer")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


def measure(framework: str, variant: str, redis_port: int, seconds: int) -> tuple[float, float, float]:
    """Requests per second, p50 and p99 in milliseconds, of one run."""
    port = free_port()
    command = [sys.executable, "-m", *(part.format(port=port) for part in SERVERS[framework])]
    environment = {**os.environ, "VARIANT": variant, "REDIS_URL": f"redis://127.0.0.1:{redis_port}/0"}
    server = subprocess.Popen(command, cwd=APPS, env=environment, stdout=subprocess.DEVNULL,
                              start_new_session=True)
    try:
        for _ in range(600):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1) as answer:
                    if answer.status == 200:
                        break
            except OSError:
                if server.poll() is not None:
                    raise RuntimeError(f"{framework} ({variant}) did not start") from None
                time.sleep(0.1)
        # Warm every worker (and its connections), then measure.
        subprocess.run(["wrk", "-t2", "-c32", "-d2s", f"http://127.0.0.1:{port}/"], capture_output=True, check=True)
        report = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", "--latency", f"http://127.0.0.1:{port}/"],
                                capture_output=True, text=True, check=True).stdout
    finally:
        os.killpg(server.pid, signal.SIGTERM)
        server.wait()
    if "Non-2xx" in report:
        raise RuntimeError(f"{framework} ({variant}) answered errors:\n{report}")
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", report).group(1))
    return rate, _milliseconds(report, "50%"), _milliseconds(report, "99%")


def _milliseconds(report: str, percentile: str) -> float:
    value, unit = re.search(rf"^\s+{percentile}\s+([\d.]+)(us|ms|s)\s*$", report, re.M).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--frameworks", default="fastapi,flask,django")
    options = parser.parse_args()
    frameworks = options.frameworks.split(",")
    runs: dict[tuple[str, str], list[tuple[float, float, float]]] = {}
    with private_server() as (redis_port, _):
        for round_number in range(options.rounds):
            for framework in frameworks:
                for variant in VARIANTS:
                    runs.setdefault((framework, variant), []).append(
                        measure(framework, variant, redis_port, options.seconds))
            print(f"round {round_number + 1} of {options.rounds} done", file=sys.stderr)
    print(f"Trivial endpoint, 4 workers, wrk -t2 -c32 -d{options.seconds}s, medians of {options.rounds} rounds "
          f"(CPUs: {os.cpu_count()}):\n")
    print(f"{'framework':<10}{'limiter':<18}{'req/s':>9}{'p50 ms':>9}{'p99 ms':>9}{'x unlimited':>13}{'x peer':>9}")
    rows: list[list[object]] = []
    for framework in frameworks:
        medians = {variant: tuple(statistics.median(run[i] for run in runs[framework, variant]) for i in range(3))
                   for variant in VARIANTS}
        for variant in VARIANTS:
            rate, p50, p99 = medians[variant]
            name = {"none": "none", "vorn": "vorn", "peer": PEERS[framework]}[variant]
            of_unlimited = f"{rate / medians['none'][0]:.2f}"
            of_peer = f"{rate / medians['peer'][0]:.2f}" if variant == "vorn" else ""
            print(f"{framework:<10}{name:<18}{rate:>9,.0f}{p50:>9.2f}{p99:>9.2f}{of_unlimited:>13}{of_peer:>9}")
            rows.append([framework, name, round(rate), round(p50, 2), round(p99, 2), float(of_unlimited),
                         float(of_peer) if of_peer else None])
    columns = ["framework", "limiter", "req/s", "p50 ms", "p99 ms", "x unlimited", "x peer"]
    write("frameworks", "What rate limiting costs a trivial endpoint, 4 workers", [
        table(f"wrk -t2 -c32 -d{options.seconds}s, medians of {options.rounds} rounds", columns, rows,
              chart_label=["framework", "limiter"], chart_value="x unlimited")],
          notes=["FastAPI under uvicorn --workers 4; Flask and Django under gunicorn, 4 gthread workers of 4 "
                 "threads; the limit is never reached; ratios within the run"])


if __name__ == "__main__":
    main()
