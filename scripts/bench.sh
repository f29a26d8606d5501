#!/usr/bin/env bash
# The benchmarks, each against a private redis-server of its own:
#   engine  the module against redis-py and the hiredis floor (bench/bench.py,
#           prints the table and saves bench/results.png)
#   limits  the vorn package against the `limits` library (bench/bench_limits.py)
#   outages what a check costs while the server is down, hung or drops a
#           reply, vorn.Client against _vorn_core (bench/outages.py)
#   cluster vorn on a private three-primary Redis Cluster against one private
#           server: checks per second from 1 and 4 processes, time of one
#           check (bench/bench_cluster.py)
#   asyncio vorn.asyncio against the async limiters of `limits` and throttled-py
#           (bench/bench_asyncio.py, prints the table and saves bench/asyncio.png)
#   frameworks  a trivial endpoint of FastAPI, Flask and Django (4 workers)
#           with no limiter, with vorn and with the framework's peer, loaded
#           by wrk (bench/bench_frameworks.py)
#   memory  the embedded engine against the in-memory storages of `limits`,
#           throttled-py and pyrate-limiter, no server (bench/bench_memory.py)
# Without a name the first two run; arguments after a name go to that benchmark.
# Prepares the machine as the tests do, adds the benchmarks' own Python
# packages and builds the native bench programs. Not part of scripts/test.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
which=${1:-both}
[ $# -gt 0 ] && shift
case "$which" in
    engine|limits|outages|cluster|asyncio|memory|frameworks|both) ;;
    *) echo "usage: scripts/bench.sh [engine|limits|outages|cluster|asyncio|memory|frameworks] [arguments for that benchmark]" >&2
       exit 2 ;;
esac

scripts/setup.sh >&2
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-bench.txt >&2
export PATH="$root/.venv/bin:$PATH"
# The command as the result files record it.
export VORN_BENCH_COMMAND="scripts/bench.sh $which${*:+ $*}"

if [ "$which" = outages ]; then
    exec python bench/outages.py "$@"
fi
if [ "$which" = cluster ]; then
    exec python bench/bench_cluster.py "$@"
fi
if [ "$which" = asyncio ]; then
    exec python bench/bench_asyncio.py "$@"
fi
if [ "$which" = memory ]; then
    exec python bench/bench_memory.py "$@"
fi
if [ "$which" = frameworks ]; then
    # shellcheck source=scripts/lib.sh
    . scripts/lib.sh
    install_debian_packages wrk
    exec python bench/bench_frameworks.py "$@"
fi
if [ "$which" != limits ]; then
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVORN_BUILD_MODULE=OFF -DVORN_BUILD_BENCH=ON \
        -DCMAKE_PREFIX_PATH="$root/.deps/prefix" >/dev/null
    cmake --build build/bench >/dev/null
    python bench/bench.py --bin build/bench/bench "$@"
fi
if [ "$which" != engine ]; then
    [ "$which" = both ] && echo
    python bench/bench_limits.py "$@"
fi
