"""What the tests, the stress parts and the benchmarks share: private servers
(a redis-server, a Redis Cluster, a scriptable fake, a lossy proxy), the RESP
codec they speak, the event loops the asyncio tests run on, the algorithm
tables, and the helpers of the fork tests.

Programs that run in a process of their own (the fake server, the proxy) are
started as modules of this package with `module_command`."""

from __future__ import annotations

import sys
from pathlib import Path

# The folder that holds this package: the working directory of the programs
# it starts, so that `python -m support.<name>` finds it.
TESTS = Path(__file__).resolve().parent.parent


def module_command(name: str, *args: object) -> list[str]:
    """The command line that runs support.<name> as a program; run it with
    cwd=TESTS."""
    return [sys.executable, "-m", f"support.{name}", *map(str, args)]
