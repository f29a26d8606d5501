#!/usr/bin/env bash
# The module's main job: a rate-limiting run against a private redis-server
# (or the server named with --host and --port). Prepares the machine first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >&2
exec "$root/.venv/bin/python" "$root/examples/rate_limit.py" "$@"
