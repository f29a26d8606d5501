"""Leases from a limiter's acquire: one request in flight, counted by the
concurrency limits of its check until it is released."""

from __future__ import annotations

import logging
from collections.abc import Awaitable, Callable
from types import TracebackType

from vorn.decision import Decision

log = logging.getLogger("vorn")


class Lease:
    """Held from an allowed acquire until `release` (or the end of a `with`
    block); releasing twice releases once. A lease that cannot be released
    (the server is gone) is left to expire on the server after its timeout:
    release logs a warning and does not raise, so that it never hides the
    outcome of the request it guarded."""

    def __init__(self, decision: Decision, release: Callable[[], object] | None):
        self.decision = decision
        self._release = release

    def release(self) -> None:
        release, self._release = self._release, None
        if release is None:
            return
        try:
            release()
        except RuntimeError as error:
            log.warning("vorn: lease not released, it expires on the server: %s", error)

    def __enter__(self) -> Lease:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.release()


class AsyncLease:
    """A lease from vorn.asyncio.Limiter.acquire: `await lease.release()`,
    or the end of an `async with` block, releases it, as Lease does."""

    def __init__(self, decision: Decision, release: Callable[[], Awaitable[object]] | None):
        self.decision = decision
        self._release = release

    async def release(self) -> None:
        release, self._release = self._release, None
        if release is None:
            return
        try:
            await release()
        except RuntimeError as error:
            log.warning("vorn: lease not released, it expires on the server: %s", error)

    async def __aenter__(self) -> AsyncLease:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        await self.release()
