"""The limiter to await (vorn.asyncio.Limiter): the decisions, keys and
policies of vorn.Limiter, each check one awaited script call."""

from __future__ import annotations

from collections.abc import Awaitable, Coroutine, Generator, Sequence
from types import TracebackType
from typing import Any, Protocol

from vorn.checks import SERVER_CLOCK, Checks, Limits, decode, is_outage, key_prefix
from vorn.concurrency import AsyncLease
from vorn.decision import Decision, RateLimitExceeded
from vorn.deny_cache import DenyCache
from vorn.fallback import memory_fallback
from vorn.metrics import DecisionHook
from vorn.modes import Mode
from vorn.switch import checks_disabled
from vorn.tokens import next_token

__all__ = ["AsyncEngineClient", "Acquiring", "Limiter"]


class AsyncEngineClient(Protocol):
    """What the asyncio limiter needs of its client: vorn.asyncio.Client, or
    any object whose eval_script returns an awaitable of vorn.Client's result."""

    def eval_script(self, script_sha: str, script_content: str, keys: Sequence[bytes], args: Sequence[int],
                    key_prefix: str = "", /) -> Awaitable[list[int]]: ...


class Acquiring:
    """An acquire under way: `await` it for the AsyncLease, or enter it with
    `async with`, which releases the lease when the block ends."""

    def __init__(self, lease: Coroutine[Any, Any, AsyncLease]):
        self._acquiring = lease
        self._lease: AsyncLease | None = None

    def __await__(self) -> Generator[Any, None, AsyncLease]:
        return self._acquiring.__await__()

    async def __aenter__(self) -> AsyncLease:
        self._lease = await self._acquiring
        return self._lease

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        assert self._lease is not None
        await self._lease.release()


class Limiter(Checks):
    """Checks identities against limits kept on the server of `client` (a
    vorn.asyncio.Client), as vorn.Limiter does, awaited.

    `namespace`, `fail_open`, `shadow`, `deny_cache` and `on_decision` are
    those of vorn.Limiter: a check that meets an outage is allowed and marked
    `failed_open` with `fail_open=True`; any other failure raises. Scripts
    are not loaded in advance (a constructor cannot wait): the first check
    that finds its script missing loads it, at the cost of a second round
    trip. `fallback` and `fallback_divisor` are vorn.Limiter's: the checks
    that meet an outage are made on an embedded engine in this process.
    """

    def __init__(self, client: AsyncEngineClient, namespace: str = "default", *, fail_open: bool = False,
                 shadow: bool = False, deny_cache: DenyCache | bool = False,
                 on_decision: DecisionHook | None = None, fallback: str | None = None,
                 fallback_divisor: int = 1):
        super().__init__(client, namespace, fail_open, shadow, deny_cache, on_decision)
        self._fallback = memory_fallback(fallback, namespace, shadow, fallback_divisor)
        self._client: AsyncEngineClient = client

    async def hit(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Decision:
        """Counts `cost` against every limit if all of them allow it, else
        against none. `now` (seconds since 1970) replaces the server's clock."""
        return await self._check(identity, limits, cost, now, Mode.HIT, next_token())

    async def peek(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Decision:
        """The decision a hit of `cost` would get now; counts nothing."""
        return await self._check(identity, limits, cost, now, Mode.PEEK, 0)

    def acquire(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Acquiring:
        """Takes a lease of `cost` from each Concurrency limit and counts
        `cost` against the rate limits given with them, all in one call, or
        raises RateLimitExceeded: `async with limiter.acquire(...):` releases
        the lease when the block ends; `lease = await limiter.acquire(...)`
        leaves it to `await lease.release()`."""
        return Acquiring(self._acquire(identity, limits, cost, now))

    async def refund(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> None:
        """Gives back `cost` already counted against each limit, never more
        than it holds. Raises the engine's RuntimeError whatever the policy."""
        if checks_disabled():
            return
        await self._client.eval_script(*self._refund_args(identity, limits, cost, next_token(), now))
        self._forget(identity)

    async def reset(self, identity: str, limits: Limits) -> None:
        """Forgets what the identity has used of these limits. Raises the
        engine's RuntimeError whatever the policy."""
        if checks_disabled():
            return
        await self._client.eval_script(*self._reset_args(identity, limits))
        self._forget(identity)

    async def _acquire(self, identity: str, limits: Limits, cost: int, now: float | None) -> AsyncLease:
        token = next_token()
        decision = await self._check(identity, limits, cost, now, Mode.HIT, token, leasing=True)
        if not decision.allowed:
            raise RateLimitExceeded(decision)
        if decision.failed_open or decision.limit is None:
            return AsyncLease(decision, None)
        if decision.fallback and self._fallback is not None:
            lease = self._fallback.lease(decision, identity, limits, cost, token)

            async def release_on_fallback() -> None:
                lease.release()

            return AsyncLease(decision, release_on_fallback)
        release = self._send_args(identity, limits, cost, Mode.RELEASE, token, SERVER_CLOCK)
        return AsyncLease(decision, lambda: self._client.eval_script(*release))

    async def _check(self, identity: str, limits: Limits, cost: int, now: float | None, mode: Mode,
                     token: int, leasing: bool = False) -> Decision:
        check = self._begin(identity, limits, cost, now, mode)
        if check.answer is not None:
            return check.answer
        plan = self._checked_plan(check, limits, mode, leasing)
        try:
            if plan.native is not None:
                decision = plan.decision(await self._client.check(  # type: ignore[attr-defined]
                    plan.native, identity, key_prefix(self._key_start, identity), check.clock, check.cost, mode,
                    token))
            else:
                decision = decode(await self._client.eval_script(
                    *self._script_call(check, plan, identity, mode, token)), plan.limits)
        except RuntimeError as error:
            if self._fallback is None or not is_outage(error):
                decision = self._failed(error)
            else:
                decision = self._fallback.check(identity, limits, cost, now, mode, token, leasing)
        return self._end(check, plan, decision)
