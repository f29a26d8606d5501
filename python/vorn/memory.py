"""The embedded engine: vorn's own Lua scripts run in the process, on Lua 5.1
(the version Redis runs them in), against an in-process keyspace with
Redis's semantics. No server: for tests, single-process services, batch jobs
and command-line tools, and as the fallback of a limiter whose server is out.

    client = vorn.connect("memory://")          # or vorn.MemoryClient()
    limiter = vorn.Limiter(client, namespace="api")

Each client object holds its own keyspace: two clients, or two processes,
never share counts. A child of fork() starts with a copy of the keyspace as
it stood at the fork and goes on alone.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from types import TracebackType
from typing import Any, SupportsInt
from urllib.parse import urlsplit

from vorn import _engine
from vorn.checks import NativeCheck, Outcome
from vorn.options import query_settings

MEMORY_SCHEME = "memory"
DEFAULT_MAX_KEYS = 1_000_000
DEFAULT_SCRIPT_TIME_LIMIT = 5.0
DEFAULT_SHARDS = 64


class MemoryClient(_engine.MemoryClient):
    """An embedded engine with the methods and results of vorn.Client.

    It holds at most `max_keys` keys. Expired keys are dropped when next
    looked up and by a sweep after each call; at the bound, a new key first
    displaces expired keys, then the key nearest its expiry among a few
    sampled: that identity's counts are forgotten, so it may be let through
    early. The bound is split evenly among `shards` locks, so keys may start
    to be displaced somewhat below it. Scripts run in a few Lua states, one
    for each thread the machine runs at once. A script
    that runs longer than `script_time_limit` seconds is stopped with an
    error and the engine goes on. Thread-safe; the interpreter lock is
    released while a script runs.
    """

    def __init__(self, *, max_keys: int = DEFAULT_MAX_KEYS,
                 script_time_limit: float = DEFAULT_SCRIPT_TIME_LIMIT, shards: int = DEFAULT_SHARDS) -> None:
        for name, count in (("max_keys", max_keys), ("shards", shards)):
            if isinstance(count, bool) or not isinstance(count, int) or count < 1:
                raise ValueError(f"{name} must be a whole number of at least 1, got {count!r}")
        if not (isinstance(script_time_limit, (int, float)) and math.isfinite(script_time_limit)
                and 0 < script_time_limit <= 2**31 / 1000):
            raise ValueError(f"script_time_limit must be a positive number of seconds, got {script_time_limit!r}")
        super().__init__(max_keys=max_keys, script_time_limit_ms=max(1, round(script_time_limit * 1000)),
                         shards=shards)

    def __repr__(self) -> str:
        return f"<vorn.MemoryClient max_keys={self.max_keys}>"

    def __enter__(self) -> MemoryClient:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def set_time(self, seconds: float | None) -> None:
        """Sets the engine's clock (seconds since 1970), which its keys expire
        by and the scripts read when a check passes no `now`; None goes back
        to the system's clock."""
        self.set_time_us(-1 if seconds is None else round(seconds * 1_000_000))


class AsyncMemoryClient:
    """The async face of a MemoryClient, for vorn.asyncio.Limiter: each call
    runs at once (a script takes microseconds) and returns its result."""

    def __init__(self, client: MemoryClient | None = None, **options: Any) -> None:
        self.client = client if client is not None else MemoryClient(**options)

    def __repr__(self) -> str:
        return f"<vorn.AsyncMemoryClient max_keys={self.client.max_keys}>"

    async def ping(self) -> str:
        return self.client.ping()

    async def load_script(self, script: str | bytes) -> str:
        return self.client.load_script(script)

    async def eval_sha(self, sha: str | bytes, keys: Sequence[str | bytes],
                       args: Sequence[SupportsInt]) -> list[int]:
        return self.client.eval_sha(sha, keys, args)

    async def eval_script(self, script_sha: str | bytes, script_content: str | bytes, keys: Sequence[str | bytes],
                          args: Sequence[SupportsInt], key_prefix: str | bytes = "") -> list[int]:
        return self.client.eval_script(script_sha, script_content, keys, args, key_prefix)

    async def check(self, plan: _engine.CheckPlan, identity: object, key_prefix: str | bytes, clock: SupportsInt,
                    cost: SupportsInt, mode: SupportsInt, token: SupportsInt) -> Outcome:
        """One limiter check in one call (see vorn.checks)."""
        return self.client.check(plan, identity, key_prefix, clock, cost, mode, token)

    async def close(self) -> None:
        self.client.close()

    async def __aenter__(self) -> AsyncMemoryClient:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        await self.close()


_MEMORY_QUERY: dict[str, Any] = {"max_keys": int, "script_time_limit": float, "shards": int}


def memory_settings(url: str) -> dict[str, Any]:
    """The options of a ``memory://[?max_keys=N&script_time_limit=S&shards=N]`` URL."""
    parts = urlsplit(url)
    if parts.scheme != MEMORY_SCHEME or parts.netloc or parts.path not in ("", "/"):
        raise ValueError(f"a memory URL is memory:// with options in its query, got {url!r}")
    return query_settings(parts.query, _MEMORY_QUERY)


def is_memory_url(url: str) -> bool:
    return url.startswith(f"{MEMORY_SCHEME}:")


NativeCheck.register(AsyncMemoryClient)
