#!/usr/bin/env bash
# The module's main job: simulated users against rate limits on a private
# redis-server (or the server named with --host and --port), through the vorn
# package (examples/rate_limit.py). With --engine first, the engine alone: a
# Lua fixed-window limiter through eval_script and a recovery from a flushed
# script cache (examples/engine_demo.py). With --memory, the same table on the
# embedded engine, with no redis-server. Prepares the machine first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
example=rate_limit.py
if [ "${1:-}" = --engine ]; then
    example=engine_demo.py
    shift
fi
"$root/scripts/setup.sh" >&2
exec "$root/.venv/bin/python" "$root/examples/$example" "$@"
