"""vorn on asyncio: a client whose calls never block the event loop, and a
limiter to await.

    client = vorn.asyncio.connect("redis://127.0.0.1:6379/0")
    limiter = vorn.asyncio.Limiter(client, namespace="api")
    decision = await limiter.hit("user:42", vorn.GCRA(rate=10, period=1, burst=20))

The client is the same native core as vorn.Client, driven by the running
loop itself (the default loop or uvloop): the loop watches its sockets, many
checks share one connection at once (pipelined, replies matched in order),
and a reply timeout, a lost connection or the circuit breaker fail the calls
waiting instead of the loop. The limiter takes the same limits, makes the same
decisions and keeps the same keys as vorn.Limiter, so processes of both kinds
share one server's counters.
"""

from __future__ import annotations

import asyncio
from collections.abc import Sequence
from types import TracebackType
from typing import Any, SupportsInt

from vorn import _engine
from vorn.async_limiter import Limiter
from vorn.errors import VornError
from vorn.memory import AsyncMemoryClient, is_memory_url, memory_settings
from vorn.options import client_options, describe, url_settings

__all__ = ["Client", "Limiter", "connect"]


class Client:
    """Connections to one Redis server for asyncio, opened as they are needed.

    It takes the options of vorn.Client (see vorn.options.OPTIONS),
    with `pool_size` the number of connections, 2 by default: each carries
    up to `max_in_flight` calls at once; a call finding no room waits in line
    for at most `queue_timeout` seconds (None: as long as it takes), then
    fails with ReplyTimeoutError. `ping`, `load_script`, `eval_sha` and
    `eval_script` return awaitables with the results of vorn.Client's
    methods and raise its errors. A connection on which no reply arrives for
    `timeout` while calls wait is hung: its calls fail with
    ReplyTimeoutError, it is closed and the breaker counts it once; a lost
    connection, or one that sends replies nobody asked for, fails its calls
    with UnreachableError (after the retries) and the next calls open another.

    The client follows the event loop it is called from: each loop gets
    connections of its own, opened on its first call, so one client made at
    import serves a framework's test client, a test framework's loop per test
    and a server that replaces its loop alike; the connections of a loop that
    has closed are dropped. Calls outside a running loop raise RuntimeError.
    In a child of fork() it leaves the parent's connections alone and opens
    its own. `await client.close()` (or `async with`) lets the calls under
    way on the current loop finish, then closes its connections and drops
    the others; later calls fail.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 6379, **options: Any) -> None:
        options.setdefault("pool_size", 2)
        self._settings = client_options(host=host, port=port, **options)
        self._where = describe(self._settings)
        # Each loop's own connections, made on its first call. The native
        # client holds its loop, so a weak map would never let go of either:
        # the entries of closed loops are dropped instead, as new loops come.
        self._by_loop: dict[asyncio.AbstractEventLoop, _engine.AsyncClient] = {}
        self._closed = False
        # Made now, so that impossible settings (a TLS set-up that fails)
        # raise here; it serves the first loop it can belong to: the one it
        # was made on, or any when made outside one.
        self._first: _engine.AsyncClient | None = _engine.AsyncClient(self._settings)
        try:
            self._first_loop: asyncio.AbstractEventLoop | None = asyncio.get_running_loop()
        except RuntimeError:
            self._first_loop = None

    def __repr__(self) -> str:
        return f"<vorn.asyncio.Client {self._where}>"

    def _native(self) -> _engine.AsyncClient:
        loop = asyncio.get_running_loop()
        native = self._by_loop.get(loop)
        if native is None:
            if self._closed:
                raise VornError("Client is closed")
            for old in [old for old in self._by_loop if old.is_closed()]:
                del self._by_loop[old]
            first, self._first = self._first, None
            if first is None or self._first_loop not in (None, loop):
                first = _engine.AsyncClient(self._settings)
            native = self._by_loop[loop] = first
        return native

    def ping(self) -> asyncio.Future[str]:
        return self._native().ping()

    def load_script(self, script: str | bytes) -> asyncio.Future[str]:
        return self._native().load_script(script)

    def eval_sha(self, sha: str | bytes, keys: Sequence[str | bytes],
                 args: Sequence[SupportsInt]) -> asyncio.Future[list[int]]:
        return self._native().eval_sha(sha, keys, args)

    def eval_script(self, script_sha: str | bytes, script_content: str | bytes, keys: Sequence[str | bytes],
                    args: Sequence[SupportsInt], key_prefix: str | bytes = "") -> asyncio.Future[list[int]]:
        return self._native().eval_script(script_sha, script_content, keys, args, key_prefix)

    async def close(self) -> None:
        """Lets the calls under way on this loop finish, then closes the
        connections; those of other loops are dropped."""
        self._closed = True
        self._first = None
        loop = asyncio.get_running_loop()
        natives, self._by_loop = self._by_loop, {}
        native = natives.pop(loop, None)
        if native is not None:
            self._by_loop[loop] = native  # still serves the calls under way, and refuses new ones
            await native.close()

    async def __aenter__(self) -> Client:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        await self.close()


def connect(url: str, **options: Any) -> Client | AsyncMemoryClient:
    """A Client for a URL, in the forms vorn.connect reads, or the embedded
    engine's async face for ``memory://``; keyword options override the URL."""
    if is_memory_url(url):
        return AsyncMemoryClient(**{**memory_settings(url), **options})
    return Client(**{**url_settings(url), **options})

