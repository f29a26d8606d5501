"""Helpers for an application's tests: limiters on the embedded engine (no
server) with a clock the test moves instead of sleeping, and the switch that
lets every check through.

    def test_the_sixth_login_is_refused():
        limiter = vorn.testing.limiter()
        login = vorn.FixedWindow(limit=5, period=60)
        for _ in range(5):
            assert limiter.hit("alice", login).allowed
        assert not limiter.hit("alice", login).allowed
        limiter.clock.advance(60)
        assert limiter.hit("alice", login).allowed

    with vorn.testing.disabled():     # or VORN_DISABLED=1 in the environment
        ...                           # every check is allowed, nothing is sent

Under pytest the fixtures `vorn_limiter`, `vorn_async_limiter` and
`vorn_disabled` come with the package (the plugin vorn.pytest_plugin).
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import vorn.asyncio
from vorn import switch
from vorn.limiter import Limiter
from vorn.memory import AsyncMemoryClient, MemoryClient

__all__ = ["AsyncClockLimiter", "Clock", "ClockLimiter", "async_limiter", "disabled", "limiter"]

# 2030-01-01T00:00:00Z: a whole minute, hour and day, so windows start on it.
DEFAULT_START = 1_893_456_000.0


class Clock:
    """The time of one embedded engine, in seconds since 1970, which only the
    test moves: the scripts read it when a check passes no `now`, and the
    engine's keys expire by it."""

    def __init__(self, client: MemoryClient, start: float = DEFAULT_START) -> None:
        self._client = client
        self._now = start
        client.set_time(start)

    def now(self) -> float:
        return self._now

    def advance(self, seconds: float) -> None:
        if seconds < 0:
            raise ValueError(f"the clock only moves forward, not by {seconds!r} s")
        self.set(self._now + seconds)

    def set(self, seconds: float) -> None:
        self._now = seconds
        self._client.set_time(seconds)


class ClockLimiter(Limiter):
    """A vorn.Limiter on its own embedded engine, with its clock."""

    def __init__(self, namespace: str = "test", *, start: float = DEFAULT_START, **options: Any) -> None:
        self.client = MemoryClient()
        self.clock = Clock(self.client, start)
        super().__init__(self.client, namespace, **options)


class AsyncClockLimiter(vorn.asyncio.Limiter):
    """A vorn.asyncio.Limiter on its own embedded engine, with its clock."""

    def __init__(self, namespace: str = "test", *, start: float = DEFAULT_START, **options: Any) -> None:
        self.client = AsyncMemoryClient()
        self.clock = Clock(self.client.client, start)
        super().__init__(self.client, namespace, **options)


def limiter(namespace: str = "test", *, start: float = DEFAULT_START, **options: Any) -> ClockLimiter:
    """A limiter on a fresh embedded engine whose clock starts at `start`;
    `options` are vorn.Limiter's."""
    return ClockLimiter(namespace, start=start, **options)


def async_limiter(namespace: str = "test", *, start: float = DEFAULT_START, **options: Any) -> AsyncClockLimiter:
    """The same for asyncio."""
    return AsyncClockLimiter(namespace, start=start, **options)


@contextmanager
def disabled() -> Iterator[None]:
    """Within it, every limiter lets every check through and sends nothing."""
    switch.enter()
    try:
        yield
    finally:
        switch.leave()
