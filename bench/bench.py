"""The module against its peers and the physical floor, in one run.

    scripts/bench.sh            # prepares everything, then runs this
    python bench/bench.py --bin build/bench/bench [--rounds N] [--calls N] [--chart PATH]

Starts a private redis-server on a free loopback port and measures, in
alternating rounds after a warm-up round, the median time per call of:
  - _vorn_core's eval_script (key_prefix by keyword, as the README writes it,
    and by position) and eval_sha, with the main job's fixed-window script, one
    key, two integer arguments, script cached; and ping;
  - redis-py with its hiredis parser doing the same job: a registered script
    object (EVALSHA with its own NOSCRIPT fallback) with the key hashed and
    prefixed in Python, plain evalsha, and ping;
  - the floor: one blocking hiredis connection sending the same EVALSHA (and
    PING) in a loop with nothing else per call, and redis-benchmark -c 1 -P 1;
    and the design's floor: the same loop plus the two system calls that the
    client makes on every call (the idle check and a flushed log line);
  - the client's native core called from C++ without Python, and the parts of
    one call measured alone (hashing one key, one log record with and without
    its flush, the idle check before a command);
  - throughput with 1, 2 and 4 processes, each with its own client, for
    eval_script and for redis-py's script object;
  - the vorn package's production client (vorn.Client: the same core, the
    interpreter lock released, no per-call record) doing the same eval_script,
    alone and from 1, 2, 4 and 8 threads of one process sharing one client,
    against _vorn_core from the same threads;
  - vorn.Limiter.hit of one GCRA limit through vorn.Client (one native
    `check` call) against the bare eval_script call it stands for (the same
    script, keys and arguments, a fresh token each time), and the same hit
    through eval_script, as a client other than vorn's gets it.
Prints one table and saves a chart. The machine may be shared: every figure is a
median over rounds, and the ratios compare figures of the same run.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from engine_demo import FIXED_WINDOW, FIXED_WINDOW_SHA  # noqa: E402
from private_redis import start_private_server  # noqa: E402

# One user identity of 32 bytes, as a service would hash it on every check.
USER = "user:0123456789abcdef0123456789a"
assert len(USER.encode()) == 32
PREFIX = "bench:"
HASHED_KEY = PREFIX + hashlib.sha256(USER.encode()).hexdigest()
LIMIT, WINDOW_SECONDS = 1_000_000, 60  # a limit never reached: every call does the same work
PROCESS_COUNTS = (1, 2, 4)
THREAD_COUNTS = (1, 2, 4, 8)


# ---------------------------------------------------------------------------
# Clients, each one call of the job


def vorn_client(port: int, log_file: str):
    import _vorn_core

    # One connection, like the floor and like redis-py in one thread.
    return _vorn_core.RedisClient("127.0.0.1", port, pool_size=1, log_file=log_file)


def production_client(port: int, pool_size: int = 1):
    import vorn

    return vorn.Client(port=port, pool_size=pool_size)


def redis_py_client(port: int):
    import redis
    import redis.utils

    if not redis.utils.HIREDIS_AVAILABLE:
        sys.exit("redis-py does not find its hiredis parser: pip install -r requirements-bench.txt")
    return redis.Redis(host="127.0.0.1", port=port)


def vorn_eval_script(client):
    return lambda: client.eval_script(FIXED_WINDOW_SHA, FIXED_WINDOW, [USER], [LIMIT, WINDOW_SECONDS],
                                      key_prefix=PREFIX)


def redis_py_script(client):
    script = client.register_script(FIXED_WINDOW)
    # The same work as eval_script: hash and prefix the key on every call.
    return lambda: script(keys=[PREFIX + hashlib.sha256(USER.encode()).hexdigest()],
                          args=[LIMIT, WINDOW_SECONDS])


# ---------------------------------------------------------------------------
# Measurements: each returns nanoseconds per call for one round


def time_in_process(call, calls: int) -> float:
    # A short untimed warm-up, as the native programs have: the row before may
    # have been another process, whose run left this one's caches cold.
    for _ in range(100):
        call()
    started = time.perf_counter_ns()
    for _ in range(calls):
        call()
    return (time.perf_counter_ns() - started) / calls


def run_program(command: list[str]) -> float:
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"{' '.join(command[:3])} failed: {result.stderr.strip()}")
    return float(result.stdout.strip().splitlines()[-1])


def redis_benchmark(port: int, requests: int, *command: str) -> float:
    """redis-benchmark with one client and no pipelining; nanoseconds per request."""
    output = subprocess.run(
        ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", "1", "-P", "1", "-n", str(requests),
         "--csv", *command], capture_output=True, text=True, check=True).stdout
    # "test","rps",...: the last line holds the figures.
    requests_per_second = float(output.strip().splitlines()[-1].split(",")[1].strip('"'))
    return 1e9 / requests_per_second


@dataclass
class Row:
    name: str
    measure: object  # () -> nanoseconds per call
    floor: str | None = None  # the row whose time is this row's floor
    peer: str | None = None  # the redis-py row to compare calls per second with
    samples: list[float] = field(default_factory=list)

    @property
    def median_ns(self) -> float:
        return statistics.median(self.samples)


# Row names that other rows and the findings refer to.
FLOOR = "floor: hiredis EVALSHA loop (C++)"
DESIGN_FLOOR = "floor + idle check + flushed log line"
SCRIPT = "vorn eval_script"
SCRIPT_BY_POSITION = "vorn eval_script, key_prefix by position"
CORE = "vorn core eval_script from C++"
PEER_SCRIPT = "redis-py script object (+ sha256)"
PING_FLOOR = "floor: hiredis PING loop (C++)"
HASHING = "sha256_hex of a 32-byte key"
PRODUCTION = "vorn.Client eval_script"
LIMITER_HIT = "vorn.Limiter.hit via vorn.Client (GCRA)"
LIMITER_CALL = "  its eval_script call alone"
LIMITER_THROUGH_EVAL = "  the same hit through eval_script"


class RecordingClient:
    """Passes calls on, keeping the arguments of the last eval_script."""

    def __init__(self, client):
        self.client, self.last = client, ()

    def load_script(self, script):
        return self.client.load_script(script)

    def eval_script(self, *args):
        self.last = args
        return self.client.eval_script(*args)


def limiter_rows(production, calls: int) -> list[Row]:
    import vorn
    from vorn.tokens import next_token

    limit = vorn.GCRA(rate=1_000_000, period=1)  # never denied: every hit does the same work
    limiter = vorn.Limiter(production, "bench")
    recording = RecordingClient(production)
    vorn.Limiter(recording, "bench").hit(USER, limit)
    sha, text, keys, args, prefix = recording.last
    # A client of its own kind, which vorn's limiter sends eval_script.
    through_eval = vorn.Limiter(RecordingClient(production), "bench")

    def bare_call():
        return production.eval_script(sha, text, keys, [*args[:3], next_token(), *args[4:]], prefix)

    return [
        Row(LIMITER_HIT, lambda: time_in_process(lambda: limiter.hit(USER, limit), calls), floor=LIMITER_CALL),
        Row(LIMITER_CALL, lambda: time_in_process(bare_call, calls), floor=FLOOR),
        Row(LIMITER_THROUGH_EVAL, lambda: time_in_process(lambda: through_eval.hit(USER, limit), calls),
            floor=LIMITER_CALL),
    ]


def latency_rows(port: int, programs: Path, folder: Path, calls: int) -> list[Row]:
    floor = str(programs / "vorn_bench_floor")
    core = str(programs / "vorn_bench_core")
    vorn = vorn_client(port, str(folder / "vorn.log"))
    production = production_client(port)
    peer = redis_py_client(port)
    vorn.load_script(FIXED_WINDOW)  # the floor and redis-benchmark find the script cached
    script_call, peer_script_call = vorn_eval_script(vorn), redis_py_script(peer)
    evalsha = [FIXED_WINDOW_SHA, HASHED_KEY, str(LIMIT), str(WINDOW_SECONDS)]
    return [
        Row(FLOOR, lambda: run_program([floor, str(port), str(calls), "evalsha", *evalsha])),
        Row(DESIGN_FLOOR, lambda: run_program([floor, str(port), str(calls), "evalsha_design",
                                               str(folder / "floor.log"), *evalsha]), floor=FLOOR),
        Row("redis-benchmark -c 1 -P 1 EVALSHA",
            lambda: redis_benchmark(port, 4 * calls, "EVALSHA", FIXED_WINDOW_SHA, "1", *evalsha[1:]),
            floor=FLOOR),
        Row(SCRIPT, lambda: time_in_process(script_call, calls), floor=FLOOR, peer=PEER_SCRIPT),
        Row(SCRIPT_BY_POSITION, lambda: time_in_process(
            lambda: vorn.eval_script(FIXED_WINDOW_SHA, FIXED_WINDOW, [USER], [LIMIT, WINDOW_SECONDS], PREFIX),
            calls), floor=FLOOR, peer=PEER_SCRIPT),
        Row("vorn eval_sha", lambda: time_in_process(
            lambda: vorn.eval_sha(FIXED_WINDOW_SHA, [HASHED_KEY], [LIMIT, WINDOW_SECONDS]), calls),
            floor=FLOOR, peer="redis-py evalsha"),
        Row(PRODUCTION, lambda: time_in_process(vorn_eval_script(production), calls), floor=FLOOR,
            peer=PEER_SCRIPT),
        Row(CORE, lambda: run_program([core, "eval_script", str(calls), str(port), str(folder / "core.log"),
                                       FIXED_WINDOW_SHA, FIXED_WINDOW, PREFIX, USER, *evalsha[2:]]),
            floor=FLOOR, peer=PEER_SCRIPT),
        Row(PEER_SCRIPT, lambda: time_in_process(peer_script_call, calls), floor=FLOOR),
        Row("redis-py evalsha", lambda: time_in_process(
            lambda: peer.evalsha(FIXED_WINDOW_SHA, 1, HASHED_KEY, LIMIT, WINDOW_SECONDS), calls), floor=FLOOR),
        Row(PING_FLOOR, lambda: run_program([floor, str(port), str(calls), "ping"])),
        Row("redis-benchmark -c 1 -P 1 PING", lambda: redis_benchmark(port, 4 * calls, "PING"), floor=PING_FLOOR),
        Row("vorn ping", lambda: time_in_process(vorn.ping, calls), floor=PING_FLOOR, peer="redis-py ping"),
        Row("redis-py ping", lambda: time_in_process(peer.ping, calls), floor=PING_FLOOR),
        *limiter_rows(production, calls),
    ]


def part_rows(programs: Path, folder: Path) -> list[Row]:
    """The parts of one call, measured alone in the native core."""
    core = str(programs / "vorn_bench_core")
    log_file = str(folder / "parts.log")
    return [
        Row(HASHING, lambda: run_program([core, "sha256", "100000", USER])),
        Row("one flushed debug record", lambda: run_program([core, "log", "5000", log_file, FIXED_WINDOW_SHA])),
        Row("the same record without its flush",
            lambda: run_program([core, "log_unflushed", "5000", log_file, FIXED_WINDOW_SHA])),
        Row("the record's owning logger reference",
            lambda: run_program([core, "logger_ref", "100000", log_file])),
        Row("idle check before a command (poll)", lambda: run_program([core, "poll", "20000"])),
    ]


def run_rounds(rows: list[Row], rounds: int) -> None:
    """One warm-up round, then rounds in alternating order so that drift on a
    shared machine falls on every row alike."""
    for row in rows:
        row.measure()
    for round_number in range(rounds):
        ordered = rows if round_number % 2 == 0 else rows[::-1]
        for row in ordered:
            row.samples.append(row.measure())


# ---------------------------------------------------------------------------
# Throughput: several processes, each with its own client


def worker(kind: str, port: int, log_file: str, start_at: float, seconds: float) -> None:
    """Runs in its own process: calls from start_at for seconds; prints the count and the time taken."""
    call = (vorn_eval_script(vorn_client(port, log_file)) if kind == "vorn"
            else redis_py_script(redis_py_client(port)))
    for _ in range(200):
        call()
    while time.time() < start_at:
        time.sleep(0.001)
    count = 0
    started = time.perf_counter()
    deadline = started + seconds
    while True:
        for _ in range(100):
            call()
        count += 100
        if time.perf_counter() >= deadline:
            break
    print(count, time.perf_counter() - started, flush=True)


def throughput(kind: str, processes: int, port: int, folder: Path, seconds: float) -> float:
    """Calls per second of all processes together."""
    start_at = time.time() + 1.0 + 0.25 * processes  # every process is connected and warm by then
    workers = [subprocess.Popen([sys.executable, __file__, "--worker", kind, "--port", str(port),
                                 "--log-file", str(folder / f"worker-{index}.log"),
                                 "--start-at", repr(start_at), "--seconds", str(seconds)],
                                stdout=subprocess.PIPE, text=True) for index in range(processes)]
    total = 0.0
    for process in workers:
        output, _ = process.communicate()
        if process.returncode != 0:
            sys.exit(f"a {kind} worker failed")
        count, elapsed = output.split()
        total += int(count) / float(elapsed)
    return total


def throughput_rows(port: int, folder: Path, seconds: float) -> list[Row]:
    rows = []
    for processes in PROCESS_COUNTS:
        peer_name = f"redis-py script object, {processes} proc"
        # Stored as nanoseconds per call of one process, like the latency rows.
        rows.append(Row(f"vorn eval_script, {processes} proc",
                        lambda p=processes: p * 1e9 / throughput("vorn", p, port, folder, seconds),
                        peer=peer_name))
        rows.append(Row(peer_name, lambda p=processes: p * 1e9 / throughput("redis-py", p, port, folder, seconds)))
    return rows


def threaded_throughput(client, threads: int, seconds: float) -> float:
    """Calls per second of `threads` threads of this process sharing one client."""
    import threading

    call = vorn_eval_script(client)
    for _ in range(100):
        call()
    counts = [0] * threads
    barrier = threading.Barrier(threads + 1)
    deadline = 0.0

    def run(index: int) -> None:
        barrier.wait()
        while time.perf_counter() < deadline:
            for _ in range(20):
                call()
            counts[index] += 20

    workers = [threading.Thread(target=run, args=(index,)) for index in range(threads)]
    for thread in workers:
        thread.start()
    started = time.perf_counter()
    deadline = started + seconds
    barrier.wait()
    for thread in workers:
        thread.join()
    return sum(counts) / (time.perf_counter() - started)


def thread_rows(port: int, folder: Path, seconds: float) -> list[Row]:
    production = production_client(port, pool_size=max(THREAD_COUNTS))
    engine = __import__("_vorn_core").RedisClient("127.0.0.1", port, pool_size=max(THREAD_COUNTS),
                                                  log_file=str(folder / "threads.log"))
    rows = []
    for threads in THREAD_COUNTS:
        design_name = f"_vorn_core eval_script, {threads} threads"
        rows.append(Row(f"vorn.Client eval_script, {threads} threads",
                        lambda t=threads: t * 1e9 / threaded_throughput(production, t, seconds), peer=design_name))
        rows.append(Row(design_name, lambda t=threads: t * 1e9 / threaded_throughput(engine, t, seconds)))
    return rows


def processes_of(row: Row) -> int:
    if " proc" in row.name or " threads" in row.name:
        return int(row.name.rsplit(", ", 1)[1].split()[0])
    return 1


# ---------------------------------------------------------------------------
# Report


def calls_per_second(row: Row) -> float:
    return processes_of(row) * 1e9 / row.median_ns


def machine_facts() -> str:
    debian = Path("/etc/debian_version").read_text().strip() if Path("/etc/debian_version").exists() else "?"
    server = subprocess.run(["redis-server", "--version"], capture_output=True, text=True).stdout.split()
    version = next((word[2:] for word in server if word.startswith("v=")), "?")
    cpu = "?"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    import redis

    return (f"{datetime.now():%Y-%m-%d %H:%M}, {os.cpu_count()} cores ({cpu}), Debian {debian}, "
            f"Redis {version}, Python {platform.python_version()}, redis-py {redis.__version__} with hiredis")


def print_table(rows: list[Row]) -> None:
    by_name = {row.name: row for row in rows}
    print(f"{'':42} {'us/call':>8} {'calls/s':>9} {'x floor':>8} {'x peer':>11}".rstrip())
    for row in rows:
        floor = f"{row.median_ns / by_name[row.floor].median_ns:.2f}" if row.floor else ""
        peer = f"{calls_per_second(row) / calls_per_second(by_name[row.peer]):.2f}" if row.peer else ""
        print(f"{row.name:42} {row.median_ns / 1000:8.1f} {calls_per_second(row):9,.0f} {floor:>8} {peer:>11}"
              .rstrip())


def print_findings(rows: list[Row], parts: list[Row]) -> None:
    median = {row.name: row.median_ns for row in rows + parts}
    floor, design_floor, core = median[FLOOR], median[DESIGN_FLOOR], median[CORE]
    script, by_position = median[SCRIPT], median[SCRIPT_BY_POSITION]
    speedup = median[PEER_SCRIPT] / script
    print("\nParts of one call, measured alone (median ns):")
    for part in parts:
        print(f"  {part.name:40} {part.median_ns:8.0f}")
    print("\nTargets:")
    print(f"  eval_script vs redis-py script object: {speedup:.2f}x the calls per second "
          f"(target >= 1.6: {'met' if speedup >= 1.6 else 'NOT met'})")
    print(f"  eval_script vs the native floor:       {script / floor:.2f}x the time per call "
          f"(target <= 1.15: {'met' if script / floor <= 1.15 else 'NOT met'}); "
          f"vs the design's floor {script / design_floor:.2f}x")
    print(f"  hashing a 32-byte key:                 {median[HASHING] / script:.2%} of one eval_script call "
          f"(target < 2%: {'met' if median[HASHING] / script < 0.02 else 'NOT met'})")
    production = median[PRODUCTION]
    print(f"  vorn.Client eval_script vs the floor:  {production / floor:.2f}x the time per call "
          f"(target <= 1.12: {'met' if production / floor <= 1.12 else 'NOT met'}); "
          f"{production / script:.2f}x _vorn_core's time")
    by_name = {row.name: row for row in rows}
    one, four = (calls_per_second(by_name[f"vorn.Client eval_script, {count} threads"]) for count in (1, 4))
    print(f"  vorn.Client, 4 threads vs 1 thread:    {four / one:.2f}x the calls per second "
          f"(target >= 1.6: {'met' if four / one >= 1.6 else 'NOT met'})")
    hit, call, through_eval = median[LIMITER_HIT], median[LIMITER_CALL], median[LIMITER_THROUGH_EVAL]
    print(f"  Limiter.hit vs the call it makes:      {hit / call:.2f}x the time per call "
          f"(target <= 1.10: {'met' if hit / call <= 1.10 else 'NOT met'}), {(hit - call) / 1000:+.1f} us; "
          f"through eval_script {through_eval / call:.2f}x")
    print("\nWhere the time of one eval_script call goes (medians, us):")
    print(f"  {floor / 1000:6.1f}  the floor: hiredis round trip and the server's work")
    print(f"  {(design_floor - floor) / 1000:+6.1f}  the design's system calls: idle check (poll) and a flushed "
          f"log line (write)")
    print(f"  {(core - design_floor) / 1000:+6.1f}  the client's own work in C++: lease, hashing, formatting "
          f"the record, building the command, decoding")
    print(f"  {(by_position - core) / 1000:+6.1f}  Python: the call, converting the arguments and the result")
    print(f"  {(script - by_position) / 1000:+6.1f}  pybind11's handling of key_prefix given by keyword")


def save_results(rows: list[Row], parts: list[Row]) -> None:
    from results_file import table, write

    by_name = {row.name: row for row in rows}
    cells = [[row.name, round(row.median_ns / 1000, 1), round(calls_per_second(row)),
              round(row.median_ns / by_name[row.floor].median_ns, 2) if row.floor else None,
              round(calls_per_second(row) / calls_per_second(by_name[row.peer]), 2) if row.peer else None]
             for row in rows]
    write("engine", "The engine against redis-py and the hiredis floor",
          [table("Medians over the rounds", ["row", "us/call", "calls/s", "x floor", "x peer"], cells,
                 chart_value="us/call"),
           table("Parts of one call, measured alone", ["part", "median ns"],
                 [[part.name, round(part.median_ns)] for part in parts])])


def save_chart(rows: list[Row], path: Path, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    latency = [row for row in rows if " proc" not in row.name and " threads" not in row.name]
    scaling = [row for row in rows if " proc" in row.name]
    threaded = [row for row in rows if " threads" in row.name]
    figure, (left, right, third) = plt.subplots(1, 3, figsize=(17, 5.5), gridspec_kw={"width_ratios": [3, 2, 2]})
    colours = ["#2b6cb0" if row.name.startswith("vorn") else "#999999" if row.name.startswith(("floor", "redis-b"))
               else "#c05621" for row in latency]
    left.barh([row.name for row in latency][::-1], [row.median_ns / 1000 for row in latency][::-1],
              color=colours[::-1])
    floor = next(row for row in latency if row.name == FLOOR).median_ns / 1000
    left.axvline(floor, color="#555555", linestyle="--", linewidth=0.8)
    left.set_xlabel("median microseconds per call (lower is better); dashed: the EVALSHA floor")
    left.tick_params(axis="y", labelsize=8)
    width = 0.38
    positions = range(len(PROCESS_COUNTS))
    for offset, prefix, colour in ((-width / 2, "vorn", "#2b6cb0"), (width / 2, "redis-py", "#c05621")):
        values = [calls_per_second(row) for row in scaling if row.name.startswith(prefix)]
        right.bar([p + offset for p in positions], values, width, label=prefix, color=colour)
    right.set_xticks(list(positions), [f"{count} proc" for count in PROCESS_COUNTS])
    right.set_ylabel("calls per second, all processes (higher is better)")
    right.legend()
    positions = range(len(THREAD_COUNTS))
    for offset, prefix, colour in ((-width / 2, "vorn.Client", "#2b6cb0"), (width / 2, "_vorn_core", "#999999")):
        values = [calls_per_second(row) for row in threaded if row.name.startswith(prefix)]
        third.bar([p + offset for p in positions], values, width, label=prefix, color=colour)
    third.set_xticks(list(positions), [f"{count} threads" for count in THREAD_COUNTS])
    third.set_ylabel("calls per second, one process (higher is better)")
    third.legend()
    figure.suptitle(title, fontsize=9)
    figure.tight_layout()
    figure.savefig(path, dpi=110)


# ---------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", type=Path, default=ROOT / "build" / "bench" / "bench",
                        help="folder of vorn_bench_floor and vorn_bench_core")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=1000, help="calls per row and round")
    parser.add_argument("--throughput-rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one throughput window")
    parser.add_argument("--chart", type=Path, default=ROOT / "bench" / "results.png")
    parser.add_argument("--worker", choices=["vorn", "redis-py"], help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--log-file", help=argparse.SUPPRESS)
    parser.add_argument("--start-at", type=float, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        worker(options.worker, options.port, options.log_file, options.start_at, options.seconds)
        return
    if not shutil.which("redis-benchmark"):
        sys.exit("redis-benchmark not found (Debian package redis-tools)")

    started = time.monotonic()
    facts = machine_facts()
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as folder_name:
        folder = Path(folder_name)
        server, port = start_private_server(folder_name)
        try:
            rows = latency_rows(port, options.bin, folder, options.calls)
            parts = part_rows(options.bin, folder)
            run_rounds(rows + parts, options.rounds)
            scaling = throughput_rows(port, folder, options.seconds) + thread_rows(port, folder, options.seconds)
            run_rounds(scaling, options.throughput_rounds)
        finally:
            server.terminate()
            server.wait()
    rows += scaling

    print(facts)
    print(f"load average {load_before:.2f} before, {os.getloadavg()[0]:.2f} after; {options.rounds} rounds of "
          f"{options.calls} calls (throughput: {options.throughput_rounds} rounds of {options.seconds:g} s); "
          f"medians; {time.monotonic() - started:.0f} s in all\n")
    print_table(rows)
    print_findings(rows, parts)
    save_chart(rows, options.chart, f"scripts/bench.sh, {facts}")
    save_results(rows, parts)
    print(f"\nchart: {options.chart.relative_to(ROOT) if options.chart.is_relative_to(ROOT) else options.chart}")


if __name__ == "__main__":
    main()
