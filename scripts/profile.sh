#!/usr/bin/env bash
# Instructions, allocations and system calls per eval_script call, on the
# native path and through Python, next to the hiredis floor (bench/profile.py,
# callgrind and strace). Builds an unstripped copy of the module and the bench
# programs into build/profile; installs valgrind and strace when missing.
# Extra arguments go to bench/profile.py.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh >&2

# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
install_debian_packages valgrind strace

export PATH="$root/.venv/bin:$PATH"
# The module as the Release build makes it, but with its symbols kept, so that
# callgrind can name the functions.
cmake -S . -B build/profile -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_STRIP=/bin/true \
    -DVORN_BUILD_BENCH=ON -DPython_EXECUTABLE="$root/.venv/bin/python" \
    -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" \
    -DCMAKE_PREFIX_PATH="$root/.deps/prefix" >/dev/null
cmake --build build/profile >/dev/null

exec python bench/profile.py --bin build/profile "$@"
