"""One process of the Sentinel failover test: checks identities through a
fail-open limiter on a Sentinel client (vorn's, or vorn.asyncio's) until the
stop file appears. Prints "ready" once its first check is answered, then,
at the end, its decisions as JSON: (seconds since 1970,
identity, allowed, failed open) each, and the primary its client ends on.

    python -m support.sentinel_worker URL SENTINEL_PASSWORD LIMIT STOP_FILE sync|async

The URL carries the data nodes' password.
"""

from __future__ import annotations

import asyncio
import json
import sys
import time
from pathlib import Path

import vorn
import vorn.asyncio

IDENTITIES = [f"user:{index}" for index in range(3)]
# No run lasts longer than this, whatever happens to the stop file.
LONGEST_RUN = 60.0
PAUSE = 0.002


def limit_of(quota: int) -> vorn.FixedWindow:
    return vorn.FixedWindow(limit=quota, period=600)


def run_sync(url: str, password: str, limit: vorn.FixedWindow, stop: Path) -> dict:
    client = vorn.connect(url, sentinel_password=password, timeout=0.25)
    limiter = vorn.Limiter(client, namespace="failover", fail_open=True)
    decisions = []
    limiter.peek(IDENTITIES[0], limit)
    print("ready", flush=True)
    started = time.monotonic()
    while not stop.exists() and time.monotonic() - started < LONGEST_RUN:
        for identity in IDENTITIES:
            decision = limiter.hit(identity, limit)
            decisions.append((time.time(), identity, decision.allowed, decision.failed_open))
        time.sleep(PAUSE)
    return {"decisions": decisions, "primary": list(client.primary())}


async def run_async(url: str, password: str, limit: vorn.FixedWindow, stop: Path) -> dict:
    client = vorn.asyncio.connect(url, sentinel_password=password, timeout=0.25)
    limiter = vorn.asyncio.Limiter(client, namespace="failover", fail_open=True)
    decisions = []
    await limiter.peek(IDENTITIES[0], limit)
    print("ready", flush=True)
    started = time.monotonic()
    while not stop.exists() and time.monotonic() - started < LONGEST_RUN:
        for identity in IDENTITIES:
            decision = await limiter.hit(identity, limit)
            decisions.append((time.time(), identity, decision.allowed, decision.failed_open))
        await asyncio.sleep(PAUSE)
    primary = list(client.primary())
    await client.close()
    return {"decisions": decisions, "primary": primary}


def main() -> None:
    url, password, quota, stop_file, kind = sys.argv[1:]
    limit, stop = limit_of(int(quota)), Path(stop_file)
    result = run_sync(url, password, limit, stop) if kind == "sync" else asyncio.run(
        run_async(url, password, limit, stop))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
