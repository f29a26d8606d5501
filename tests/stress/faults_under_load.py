"""Faults under load: four processes run the main job's limiter
(examples/rate_limit.py) with eval_script in loops against a private
redis-server, each on a key of its own, while the server is restarted, its
script cache flushed, and it is paused (SIGSTOP, then SIGCONT 200 ms later).

Each worker checks every answer against the one before: the count of its key
goes up by exactly one per call, except across a restart, which empties the
server. Failed calls are allowed only while the server is down. At the end the
server must count exactly the workers' pooled connections (none leaked), and
each key on the server must hold the count of that worker's last answer.

    python faults_under_load.py --seconds S --restarts N --result FILE
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "examples"))
WORKERS = 4
POOL_SIZE = 2
LIMIT = 10**9  # never reached: every answer is (1, LIMIT - count)
WINDOW_SECONDS = 3600
DOWN_SECONDS = 0.5  # how long each restart keeps the server away
GAP_SECONDS = 0.05


def worker(port: int, user: str, prefix: str, end: float, out: str, log_file: str) -> None:
    import _vorn_core
    from engine_demo import FIXED_WINDOW, FIXED_WINDOW_SHA

    client = _vorn_core.RedisClient("127.0.0.1", port, pool_size=POOL_SIZE, log_file=log_file)
    calls = 0
    failures: list[tuple[float, float, str]] = []
    jumps: list[tuple[float, float, int, int]] = []  # (previous success end, this start, previous, now)
    gaps: list[tuple[float, float]] = []  # successes further apart than a healthy server allows
    previous = None  # (end time, count)
    while time.monotonic() < end:
        started = time.monotonic()
        calls += 1
        try:
            allowed, left = client.eval_script(FIXED_WINDOW_SHA, FIXED_WINDOW, [user], [LIMIT, WINDOW_SECONDS],
                                               key_prefix=prefix)
        except RuntimeError as error:
            failures.append((started, time.monotonic(), str(error)))
            continue
        finished = time.monotonic()
        count = LIMIT - left
        if allowed != 1:
            jumps.append((finished, started, -1, count))
        if previous is not None and count != previous[1] + 1:
            jumps.append((previous[0], started, previous[1], count))
        if previous is not None and finished - previous[0] > GAP_SECONDS:
            gaps.append((previous[0], finished))
        previous = (finished, count)
    Path(out).write_text(json.dumps({"calls": calls, "failures": failures, "jumps": jumps,
                                     "gaps": gaps, "last_count": previous[1] if previous else None}))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--restarts", type=int, default=3)
    parser.add_argument("--result")
    parser.add_argument("--worker", nargs=6)
    options = parser.parse_args()
    if options.worker:
        port, user, prefix, end, out, log_file = options.worker
        worker(int(port), user, prefix, float(end), out, log_file)
        return 0

    from support.servers import RedisServer

    with tempfile.TemporaryDirectory(prefix="vorn-faults-") as folder:
        server = RedisServer(Path(folder))
        server.start()
        started = time.monotonic()
        end = started + options.seconds
        prefix = f"stress:{time.time_ns()}:"
        users = [f"worker-{number}" for number in range(WORKERS)]
        workers = []
        for user in users:
            out = Path(folder) / f"{user}.json"
            command = [sys.executable, "-X", "faulthandler", __file__, "--worker", str(server.port), user, prefix,
                       str(end), str(out), str(Path(folder) / f"{user}.log")]
            workers.append((subprocess.Popen(command), out))

        events = run_faults(server, started, end, options.restarts)
        # The last fault lies well before the end: every worker has used both
        # of its connections since, so the server sees each pooled connection once.
        time.sleep(max(end - 1.0 - time.monotonic(), 0))
        connections = server.client_connections()

        problems, reports, crashes = [], [], 0
        for process, out in workers:
            try:
                code = process.wait(timeout=max(end + 60 - time.monotonic(), 1))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                code = "hung"
            if code != 0 or not out.exists():
                crashes += 1
                problems.append(f"a worker ended with {code}")
                continue
            reports.append(json.loads(out.read_text()))
        reloads = sum((Path(folder) / f"{user}.log").read_text().count("NOSCRIPT received, re-loading script...")
                      for user in users)
        for user, report in zip(users, reports):
            stored = server("GET", prefix + hashlib.sha256(user.encode()).hexdigest())
            if report["last_count"] is not None and int(stored or 0) != report["last_count"]:
                problems.append(f"{user}: the server holds {stored}, the last answer said {report['last_count']}")
        server.stop()

    record = judge(events, reports, connections, crashes, problems)
    record["script_reloads"] = reloads
    if options.result:
        with open(options.result, "a") as file:
            file.write(json.dumps(record) + "\n")
    print(json.dumps(record, indent=1))
    return 1 if record["problems"] or crashes else 0


def run_faults(server, started: float, end: float, restarts: int) -> list[dict]:
    """Restart, flush and pause in turn, evenly spread over the first three
    quarters of the run. Returns what happened when."""
    plan = ["restart", "flush", "pause"] * restarts
    spacing = (end - started) * 0.75 / (len(plan) + 1)
    events = []
    for number, fault in enumerate(plan, 1):
        time.sleep(max(started + number * spacing - time.monotonic(), 0))
        began = time.monotonic()
        if fault == "restart":
            server.stop()
            down = time.monotonic()
            time.sleep(DOWN_SECONDS)
            server.start()
            events.append({"fault": fault, "began": began, "down": down, "up": time.monotonic()})
        elif fault == "flush":
            server("SCRIPT", "FLUSH")
            events.append({"fault": fault, "began": began, "up": time.monotonic()})
        else:
            os.kill(server.process.pid, signal.SIGSTOP)
            time.sleep(0.2)
            os.kill(server.process.pid, signal.SIGCONT)
            events.append({"fault": fault, "began": began, "up": time.monotonic()})
    return events


def judge(events: list[dict], reports: list[dict], connections: int, crashes: int, problems: list[str]) -> dict:
    restarts = [event for event in events if event["fault"] == "restart"]

    def during_restart(first: float, last: float) -> bool:
        return any(first <= event["up"] and last >= event["began"] for event in restarts)

    calls = sum(report["calls"] for report in reports)
    failures = [failure for report in reports for failure in report["failures"]]
    for first, last, text in failures:
        if not during_restart(first, last):
            problems.append(f"a call failed while the server was up: {text}")
    resets = 0
    for report in reports:
        for previous_end, started, previous, count in report["jumps"]:
            resets += 1
            if previous < 0 or not during_restart(previous_end, started):
                problems.append(f"count went from {previous} to {count} without a restart")
    # For each restart, the slowest worker's first success after the server is back.
    recovery_ms = []
    for event in restarts:
        firsts = [min((last for first, last in report["gaps"] if first <= event["up"] <= last), default=None)
                  for report in reports]
        firsts = [t for t in firsts if t is not None]
        if firsts:
            recovery_ms.append((max(firsts) - event["up"]) * 1000)
    expected_connections = WORKERS * POOL_SIZE
    if connections != expected_connections:
        problems.append(f"the server counts {connections} connections, the workers pool {expected_connections}")
    reasons: dict[str, int] = {}
    for _, _, text in failures:
        reasons[text] = reasons.get(text, 0) + 1
    return {
        "part": "faults under load",
        "tried": f"{WORKERS} processes x eval_script; {len(restarts)} restarts, "
                 f"{sum(e['fault'] == 'flush' for e in events)} SCRIPT FLUSH, "
                 f"{sum(e['fault'] == 'pause' for e in events)} SIGSTOP/200 ms/SIGCONT",
        "calls": calls,
        "failed": len(failures),
        "why": ", ".join(f"{count} {text}" for text, count in reasons.items()) + " (all while the server was down)"
               if failures and not any("while the server was up" in p for p in problems) else
               ", ".join(f"{count} {text}" for text, count in reasons.items()),
        "crashes": crashes,
        "leaks": f"server counts {connections} connections at the end for {expected_connections} pooled",
        "count_resets_across_restarts": resets,
        "restart_to_first_success_ms": [round(ms) for ms in recovery_ms],
        "median_recovery_ms": round(statistics.median(recovery_ms)) if recovery_ms else None,
        "problems": problems[:20],
    }


if __name__ == "__main__":
    sys.exit(main())
