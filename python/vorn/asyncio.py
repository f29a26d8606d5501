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
from vorn.decision import Decision
from vorn.deny_cache import DenyCache
from vorn.errors import VornError
from vorn.limiter import HIT, PEEK, REFUND, Limits, _checked_cost, _Checks, _clock, _decode, _next_token
from vorn.metrics import DecisionHook
from vorn.options import client_options, describe, url_settings

__all__ = ["Client", "Limiter", "connect"]


class Client:
    """Connections to one Redis server for asyncio, opened as they are needed.

    It takes the options of vorn.Client (see vorn.options.OPTIONS),
    with `pool_size` the number of connections, 2 by default: each carries
    many calls at once. `ping`, `load_script`, `eval_sha` and `eval_script`
    return awaitables with the results of vorn.Client's methods and raise its
    errors. A reply timeout fails the calls waiting on that connection and
    closes it; a lost connection fails its calls with UnreachableError (after
    the retries) and the next calls open another.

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


def connect(url: str, **options: Any) -> Client:
    """A Client for a URL, in the forms vorn.connect reads; keyword options
    override the URL."""
    return Client(**{**url_settings(url), **options})


class Limiter(_Checks):
    """Checks identities against limits kept on the server of `client` (a
    vorn.asyncio.Client), as vorn.Limiter does, awaited.

    `namespace`, `fail_open`, `shadow`, `deny_cache` and `on_decision` are
    those of vorn.Limiter: a check that the engine cannot complete raises its
    RuntimeError, or is allowed and marked `failed_open` with
    `fail_open=True`. Scripts are not loaded in advance (a constructor cannot
    wait): the first check that finds its script missing loads it, at the
    cost of a second round trip.
    """

    def __init__(self, client: Client, namespace: str = "default", *, fail_open: bool = False,
                 shadow: bool = False, deny_cache: DenyCache | bool = False,
                 on_decision: DecisionHook | None = None):
        super().__init__(client, namespace, fail_open, shadow, deny_cache, on_decision)
        self._client: Client = client

    async def hit(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Decision:
        """Counts `cost` against every limit if all of them allow it, else
        against none. `now` (seconds since 1970) replaces the server's clock."""
        return await self._check(identity, limits, cost, now, HIT, _next_token())

    async def peek(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Decision:
        """The decision a hit of `cost` would get now; counts nothing."""
        return await self._check(identity, limits, cost, now, PEEK, 0)

    async def refund(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> None:
        """Gives back `cost` already counted against each limit, as
        vorn.Limiter.refund does. Raises the engine's RuntimeError whatever
        the policy."""
        cost = _checked_cost(cost)
        refusing = [limit for limit in self._plan(limits).limits if not limit.refundable]
        if refusing:
            raise ValueError(f"nothing to refund on {refusing[0]!r}: release its lease instead")
        await self._client.eval_script(*self._send_args(identity, limits, cost, REFUND, _next_token(), _clock(now)))
        self._forget(identity)

    async def reset(self, identity: str, limits: Limits) -> None:
        """Forgets what the identity has used of these limits. Raises the
        engine's RuntimeError whatever the policy."""
        await self._client.eval_script(*self._reset_args(identity, limits))
        self._forget(identity)

    async def _check(self, identity: str, limits: Limits, cost: int, now: float | None, mode: int,
                     token: int) -> Decision:
        check = self._begin(identity, limits, cost, now, mode)
        if check.answer is not None:
            return check.answer
        plan, keys, args, prefix = self._call(check, identity, limits, mode, token, leasing=False)
        try:
            decision = _decode(await self._client.eval_script(plan.script.sha, plan.script.text, keys, args,
                                                              prefix), plan.limits)
        except RuntimeError as error:
            decision = self._failed(error)
        return self._end(check, plan, decision)
