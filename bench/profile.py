"""What one eval_script call costs in instructions, allocations and system
calls, on the native path and through Python, next to the hiredis floor.

    scripts/profile.sh          # prepares everything, then runs this
    python bench/profile.py --bin build/profile

Instruction and allocation counts come from callgrind, restricted to the call
being measured, and do not depend on the machine's load; system calls per call
come from strace -c, as the difference between a run of CALLS and one of
2 * CALLS calls (so start-up and warm-up cancel out). The module is imported
from --bin, an unstripped build of the same sources.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))

from bench import HASHED_KEY, LIMIT, PREFIX, USER, WINDOW_SECONDS  # noqa: E402
from callgrind_summary import summarise  # noqa: E402
from engine_demo import FIXED_WINDOW, FIXED_WINDOW_SHA  # noqa: E402
from private_redis import send_command, start_private_server  # noqa: E402

ARGS = [str(LIMIT), str(WINDOW_SECONDS)]

# The Python caller: CALLS calls of eval_script, key_prefix by keyword (as the
# README writes it) or by position.
PYTHON_LOOP = f"""
import sys, _vorn_core
port, calls, log_file, keyword = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] == "keyword"
sha, script, user, prefix, limit, window = {(FIXED_WINDOW_SHA, FIXED_WINDOW, USER, PREFIX, LIMIT, WINDOW_SECONDS)!r}
client = _vorn_core.RedisClient("127.0.0.1", port, pool_size=1, log_file=log_file)
if keyword:
    for _ in range(calls):
        client.eval_script(sha, script, [user], [limit, window], key_prefix=prefix)
else:
    for _ in range(calls):
        client.eval_script(sha, script, [user], [limit, window], prefix)
"""


def commands(programs: Path, port: int, folder: Path, calls: int) -> dict[str, list[str]]:
    return {
        "floor": [str(programs / "bench" / "vorn_bench_floor"), str(port), str(calls), "evalsha",
                  FIXED_WINDOW_SHA, HASHED_KEY, *ARGS],
        "native": [str(programs / "bench" / "vorn_bench_core"), "eval_script", str(calls), str(port),
                   str(folder / "native.log"), FIXED_WINDOW_SHA, FIXED_WINDOW, PREFIX, USER, *ARGS],
        "python, key_prefix by keyword": [sys.executable, "-c", PYTHON_LOOP, str(port), str(calls),
                                          str(folder / "python.log"), "keyword"],
        "python, key_prefix by position": [sys.executable, "-c", PYTHON_LOOP, str(port), str(calls),
                                           str(folder / "python.log"), "position"],
    }


# What callgrind collects for each path, and the function whose calls count.
TOGGLES = {
    "floor": (["redisCommandArgv", "freeReplyObject"], "redisCommandArgv"),
    "native": (["vorn::RedisClient::eval_script*"], "vorn::RedisClient::eval_script"),
    "python, key_prefix by keyword": (["pybind11::cpp_function::dispatcher*"], "pybind11::cpp_function::dispatcher"),
    "python, key_prefix by position": (["pybind11::cpp_function::dispatcher*"], "pybind11::cpp_function::dispatcher"),
}


def callgrind(name: str, command: list[str], folder: Path, top: int) -> None:
    toggles, entry = TOGGLES[name]
    out = folder / f"callgrind.{name.split(',')[0]}.{len(os.listdir(folder))}"
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    *[f"--toggle-collect={toggle}" for toggle in toggles], *command],
                   check=True, capture_output=True)
    print(f"\n== {name}: callgrind, collected inside {entry}")
    summarise(str(out), entry, top)


def syscalls(command: list[str], folder: Path) -> Counter:
    out = folder / "strace.txt"
    subprocess.run(["strace", "-f", "-c", "-o", str(out), *command], check=True, capture_output=True)
    counts = Counter()
    for line in out.read_text().splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    return counts


def syscalls_per_call(name: str, make: callable, calls: int, folder: Path) -> None:
    once, twice = syscalls(make(calls), folder), syscalls(make(2 * calls), folder)
    per_call = {call: (twice[call] - once[call]) / calls for call in twice}
    shown = ", ".join(f"{call} {count:.2f}" for call, count in sorted(per_call.items(), key=lambda item: -item[1])
                      if count >= 0.01)
    print(f"{name:32} {shown}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", type=Path, required=True, help="the unstripped build folder (module and bench/)")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--top", type=int, default=20, help="functions shown per profile")
    options = parser.parse_args()
    os.environ["PYTHONPATH"] = f"{options.bin}{os.pathsep}{os.environ.get('PYTHONPATH', '')}"

    with tempfile.TemporaryDirectory(prefix="vorn-profile-") as folder_name:
        folder = Path(folder_name)
        server, port = start_private_server(folder_name)
        try:
            send_command(port, "SCRIPT", "LOAD", FIXED_WINDOW)
            for name, command in commands(options.bin, port, folder, options.calls).items():
                callgrind(name, command, folder, options.top)
            print("\n== system calls per call (strace -c, runs of N and 2N calls, difference / N)")
            for name in commands(options.bin, port, folder, 1):
                syscalls_per_call(name, lambda calls, name=name: commands(options.bin, port, folder, calls)[name],
                                  options.calls, folder)
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
