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

from types import TracebackType
from typing import Any

from vorn import _engine
from vorn.async_limiter import Limiter
from vorn.memory import AsyncMemoryClient, is_memory_url, memory_settings
from vorn.options import client_options, describe, url_settings

__all__ = ["Client", "Limiter", "connect"]


class Client(_engine.AsyncClient):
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

    The client belongs to the event loop it is made on (or first used on, when
    made outside one); another loop gets a RuntimeError. In a child of fork()
    it leaves the parent's connections alone and opens its own on the child's
    loop. `await client.close()` (or `async with`) lets the calls under way
    finish, then closes the connections; later calls fail.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 6379, **options: Any) -> None:
        options.setdefault("pool_size", 2)
        settings = client_options(host=host, port=port, **options)
        super().__init__(settings)
        self._where = describe(settings)

    def __repr__(self) -> str:
        return f"<vorn.asyncio.Client {self._where}>"

    async def close(self) -> None:
        """Lets the calls under way finish, then closes the connections."""
        await super().close()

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

