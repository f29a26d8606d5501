#!/usr/bin/env bash
# Benchmarks: vorn against the `limits` library on a private redis-server.
# Prepares the machine first; extra arguments go to bench/bench_limits.py.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >&2
"$root/.venv/bin/python" -m pip install -q --disable-pip-version-check -r "$root/requirements-bench.txt" >&2
exec "$root/.venv/bin/python" "$root/bench/bench_limits.py" "$@"
