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
import time
from collections.abc import Awaitable, Callable, Iterable, Sequence
from types import TracebackType
from typing import Any, SupportsInt, TypeVar

from vorn import _engine
from vorn.async_limiter import Limiter
from vorn.checks import NativeCheck, Outcome
from vorn.errors import ReadOnlyError, ReplyTimeoutError, UnreachableError, VornError
from vorn.memory import AsyncMemoryClient, is_memory_url, memory_settings
from vorn.options import client_options, describe, sentinel_options, url_settings

__all__ = ["Client", "Limiter", "SentinelClient", "connect"]

T = TypeVar("T")
# After the primary failed to answer, the sentinels are asked again, but not
# more often than this (seconds).
REFRESH_INTERVAL = 0.1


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
        self.address = (host, port)

    def __repr__(self) -> str:
        return f"<vorn.asyncio.Client {self._where}>"

    def _native(self) -> _engine.AsyncClient:
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            raise RuntimeError("vorn: no event loop is running: an async client must be used from a coroutine "
                               "or a callback of a running event loop") from None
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

    def check(self, plan: _engine.CheckPlan, identity: object, key_prefix: str | bytes, clock: SupportsInt,
              cost: SupportsInt, mode: SupportsInt, token: SupportsInt) -> asyncio.Future[Outcome]:
        """One limiter check in one call (see vorn.checks)."""
        return self._native().check(plan, identity, key_prefix, clock, cost, mode, token)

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


class SentinelClient:
    """The asyncio client of a primary that Redis Sentinel watches: the
    options of vorn.SentinelClient, the awaitable methods of Client.

    The sentinels are asked for the primary at once (the constructor waits
    for them); a call that cannot reach the primary has them asked again from
    a worker thread, never on the loop (at most every 100 ms), and is resent
    once if they name another primary, to which later calls go.
    """

    def __init__(self, sentinels: Iterable[str | tuple[str, int]] | str, service_name: str,
                 **options: Any) -> None:
        options.setdefault("pool_size", 2)
        self._settings = sentinel_options(sentinels, service_name, **options)
        # The primary's keywords, for each client made for a primary found.
        self._options = {name: value for name, value in options.items()
                         if name not in ("sentinel_username", "sentinel_password")}
        self._client = Client(*self._find_primary(), **self._options)
        self._found_at = time.monotonic()
        self._service = service_name
        self._closing: set[asyncio.Task[None]] = set()

    def __repr__(self) -> str:
        return f"<vorn.asyncio.SentinelClient {self._service} at {self._client!r}>"

    def _find_primary(self) -> tuple[str, int]:
        return _engine.find_primary(self._settings)

    def primary(self) -> tuple[str, int]:
        """The (host, port) of the primary that calls go to now."""
        return self._client.address

    async def _refresh(self, seen: Client) -> Client:
        if self._client is not seen or time.monotonic() - self._found_at < REFRESH_INTERVAL:
            return self._client
        self._found_at = time.monotonic()
        try:
            address = await asyncio.get_running_loop().run_in_executor(None, self._find_primary)
        except VornError:
            return self._client
        if self._client is seen and address != seen.address:
            self._client = Client(*address, **self._options)
            # The old one's calls under way finish (or fail) first.
            closing = asyncio.get_running_loop().create_task(seen.close())
            self._closing.add(closing)
            closing.add_done_callback(self._closing.discard)
        return self._client

    async def _route(self, call: Callable[[Client], Awaitable[T]]) -> T:
        client = self._client
        try:
            return await call(client)
        except (UnreachableError, ReplyTimeoutError, ReadOnlyError) as error:
            fresh = await self._refresh(client)
            if fresh is not client:
                return await call(fresh)
            if isinstance(error, ReadOnlyError):
                # A demoted primary, and no other named yet: the primary is out of reach.
                raise UnreachableError(f"No primary for {self._service}: {error}") from error
            raise

    async def ping(self) -> str:
        return await self._route(lambda client: client.ping())

    async def load_script(self, script: str | bytes) -> str:
        return await self._route(lambda client: client.load_script(script))

    async def eval_sha(self, sha: str | bytes, keys: Sequence[str | bytes], args: Sequence[SupportsInt]) -> list[int]:
        return await self._route(lambda client: client.eval_sha(sha, keys, args))

    async def eval_script(self, script_sha: str | bytes, script_content: str | bytes, keys: Sequence[str | bytes],
                          args: Sequence[SupportsInt], key_prefix: str | bytes = "") -> list[int]:
        return await self._route(lambda client: client.eval_script(script_sha, script_content, keys, args,
                                                                   key_prefix))

    async def check(self, plan: _engine.CheckPlan, identity: object, key_prefix: str | bytes, clock: SupportsInt,
                    cost: SupportsInt, mode: SupportsInt, token: SupportsInt) -> Outcome:
        """One limiter check in one call (see vorn.checks)."""
        return await self._route(lambda client: client.check(plan, identity, key_prefix, clock, cost, mode, token))

    async def close(self) -> None:
        await self._client.close()

    async def __aenter__(self) -> SentinelClient:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        await self.close()


NativeCheck.register(Client)
NativeCheck.register(SentinelClient)


def connect(url: str, **options: Any) -> Client | SentinelClient | AsyncMemoryClient:
    """A Client for a URL, in the forms vorn.connect reads but a cluster's,
    a SentinelClient for a Sentinel set-up's, or the embedded engine's async
    face for ``memory://``; keyword options override the URL."""
    if is_memory_url(url):
        return AsyncMemoryClient(**{**memory_settings(url), **options})
    settings = {**url_settings(url), **options}
    if "sentinels" in settings:
        return SentinelClient(**settings)
    return Client(**settings)

