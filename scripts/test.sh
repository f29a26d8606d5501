#!/usr/bin/env bash
# Builds everything and runs every test, native and Python, on a fresh machine
# or a prepared one. Extra arguments go to pytest.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

export PATH="$root/.venv/bin:$PATH"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVORN_BUILD_MODULE=OFF -DVORN_BUILD_TESTS=ON \
    -DCMAKE_PREFIX_PATH="$root/.deps/prefix" >/dev/null
cmake --build build/native
ctest --test-dir build/native --output-on-failure

# The lint, and the package's types checked strictly.
ruff check .
python -m mypy --strict python/vorn

python -m pytest "$@"

# The short form of every reliability part (scripts/stress.sh runs the full one).
scripts/stress.sh --short --prepared
