#!/usr/bin/env bash
# The benchmark: the module against redis-py and the hiredis floor, in one run
# against a private redis-server (bench/bench.py). Prepares the machine as the
# tests do, adds the benchmark's own Python packages, builds the native bench
# programs, then prints the table and saves bench/results.png. A few minutes at
# most; extra arguments go to bench/bench.py. Not part of scripts/test.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh >&2
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-bench.txt >&2

export PATH="$root/.venv/bin:$PATH"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORN_BUILD_MODULE=OFF -DVORN_BUILD_BENCH=ON \
    -DCMAKE_PREFIX_PATH="$root/.deps/prefix" >/dev/null
cmake --build build/bench >/dev/null

exec python bench/bench.py --bin build/bench/bench "$@"
