"""Bursts through a real ASGI server while Redis pauses: what a hiccup costs.

The outages benchmark's last rows (scripts/bench.sh outages). uvicorn with 4
worker processes serves this module's `app`; every request checks one
identity against FixedWindow(limit=100, period=60), so of a burst of 1,000
concurrent requests exactly 100 must be allowed and 900 denied. Mid-burst the
redis-server is paused (SIGSTOP) for 0.2, 0.4, 0.8, 1.5 and 5 s. A wrong
decision is an allowed request beyond the 100, one denied within them, one let
through unchecked (fail open) or an error. Contenders, each failing open:
vorn.Limiter on vorn.Client (its calls on a pool of 40 threads, as a sync
endpoint runs), vorn.asyncio.Limiter, and `limits` (its async fixed window on
redis-py's asyncio client; a storage error counts as let through unchecked).
"""

from __future__ import annotations

import asyncio
import os
import resource
import signal
import socket
import subprocess
import sys
import time
import uuid
from collections.abc import Awaitable, Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs

LIMIT, BURST, WORKERS = 100, 1000, 4
PAUSES = (0.2, 0.4, 0.8, 1.5, 5.0)
CONTENDERS = ("vorn.Client", "vorn.asyncio", "limits")

Check = Callable[[str], Awaitable[tuple[bool, bool]]]  # identity -> (allowed, unchecked)


def make_check(contender: str, redis_port: int) -> Check:
    """Made in each worker, after the fork."""
    if contender == "vorn.Client":
        import vorn

        limiter = vorn.Limiter(vorn.Client(port=redis_port), "pauses", fail_open=True)
        threads = ThreadPoolExecutor(40)
        limit = vorn.FixedWindow(limit=LIMIT, period=60)

        async def sync_check(identity: str) -> tuple[bool, bool]:
            decision = await asyncio.get_running_loop().run_in_executor(threads, limiter.hit, identity, limit)
            return decision.allowed, decision.failed_open
        return sync_check
    if contender == "vorn.asyncio":
        import vorn
        import vorn.asyncio

        state: dict[str, Any] = {}
        limit = vorn.FixedWindow(limit=LIMIT, period=60)

        async def async_check(identity: str) -> tuple[bool, bool]:
            if "limiter" not in state:  # on the server's own loop
                state["limiter"] = vorn.asyncio.Limiter(vorn.asyncio.Client(port=redis_port), "pauses",
                                                        fail_open=True)
            decision = await state["limiter"].hit(identity, limit)
            return decision.allowed, decision.failed_open
        return async_check
    from limits import RateLimitItemPerMinute
    from limits.aio.storage import RedisStorage
    from limits.aio.strategies import FixedWindowRateLimiter

    # Room for a whole burst: the default pool refuses calls beyond its size.
    strategy = FixedWindowRateLimiter(RedisStorage(f"async+redis://127.0.0.1:{redis_port}",
                                                   implementation="redispy", max_connections=BURST))
    item = RateLimitItemPerMinute(LIMIT)

    async def limits_check(identity: str) -> tuple[bool, bool]:
        try:
            return await strategy.hit(item, identity), False
        except Exception:
            return True, True
    return limits_check


_check: Check | None = None


async def app(scope: dict[str, Any], receive: Callable[[], Awaitable[dict[str, Any]]],
              send: Callable[[dict[str, Any]], Awaitable[None]]) -> None:
    global _check
    if scope["type"] == "lifespan":
        while (await receive())["type"] != "lifespan.shutdown":
            await send({"type": "lifespan.startup.complete"})
        await send({"type": "lifespan.shutdown.complete"})
        return
    if _check is None:
        _check = make_check(os.environ["PAUSES_CONTENDER"], int(os.environ["PAUSES_REDIS_PORT"]))
    identity = parse_qs(scope["query_string"].decode())["id"][0]
    try:
        allowed, unchecked = await _check(identity)
        status, headers = (200 if allowed else 429), ([(b"x-unchecked", b"1")] if unchecked else [])
    except Exception:
        status, headers = 500, []
    await send({"type": "http.response.start", "status": status, "headers": headers})
    await send({"type": "http.response.body", "body": b""})


# The driver, in the benchmark's process.

def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def start_server(contender: str, redis_port: int) -> tuple[subprocess.Popen[bytes], int]:
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "uvicorn", "pause_bursts:app", "--app-dir", str(Path(__file__).parent),
         "--host", "127.0.0.1", "--port", str(port), "--workers", str(WORKERS), "--log-level", "warning",
         "--backlog", "4096", "--timeout-keep-alive", "1"],
        env={**os.environ, "PAUSES_CONTENDER": contender, "PAUSES_REDIS_PORT": str(redis_port)})
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return server, port
        except OSError:
            time.sleep(0.05)
    server.kill()
    raise RuntimeError(f"{contender}: uvicorn did not start")


async def one_request(port: int, identity: str) -> tuple[int, bool, float]:
    started = time.perf_counter()
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(f"GET /?id={identity} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        answer = await asyncio.wait_for(reader.read(), 60)
        writer.close()
        status = int(answer.split(b" ", 2)[1])
        return status, b"x-unchecked" in answer.lower(), time.perf_counter() - started
    except (TimeoutError, OSError, ValueError, IndexError):
        return 0, False, time.perf_counter() - started


async def burst(port: int, redis_pid: int, pause: float) -> dict[str, Any]:
    identity = uuid.uuid4().hex

    async def pause_redis() -> None:
        await asyncio.sleep(0.02)  # mid-burst: the requests are arriving
        os.kill(redis_pid, signal.SIGSTOP)
        try:
            await asyncio.sleep(pause)
        finally:
            os.kill(redis_pid, signal.SIGCONT)

    pausing = asyncio.create_task(pause_redis()) if pause else None
    results = await asyncio.gather(*(one_request(port, identity) for _ in range(BURST)))
    if pausing:
        await pausing
    allowed = sum(status == 200 and not unchecked for status, unchecked, _ in results)
    unchecked = sum(status == 200 and unchecked for status, unchecked, _ in results)
    errors = sum(status not in (200, 429) for status, _, _ in results)
    latencies = sorted(latency for _, _, latency in results)
    return {"allowed": allowed, "unchecked": unchecked, "errors": errors,
            "wrong": abs(allowed - LIMIT) + unchecked + errors,
            "p99": latencies[int(len(latencies) * 0.99) - 1], "max": latencies[-1]}


def pause_rows(redis_pid: int, redis_port: int, pauses: tuple[float, ...] = PAUSES,
               contenders: tuple[str, ...] = CONTENDERS) -> list[str]:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    rows = []
    for contender in contenders:
        server, port = start_server(contender, redis_port)
        try:
            asyncio.run(burst(port, redis_pid, 0))  # every worker warm, its connections open
            for pause in pauses:
                time.sleep(0.5)
                result = asyncio.run(burst(port, redis_pid, pause))
                rows.append(f"| {pause:g} s | {contender} | {result['allowed']} | {result['unchecked']} | "
                            f"{result['errors']} | **{result['wrong']}** | {result['p99'] * 1000:,.0f} ms | "
                            f"{result['max'] * 1000:,.0f} ms |")
                print(rows[-1], flush=True)
        finally:
            server.send_signal(signal.SIGINT)
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
    return rows


HEADER = ("| pause | limiter | allowed (of 100) | let through unchecked | errors | wrong decisions | p99 | slowest |\n"
          "|---|---|---:|---:|---:|---:|---:|---:|")

