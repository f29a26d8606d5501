"""vorn's pytest fixtures, loaded by pytest wherever vorn is installed:

- `vorn_limiter`: a vorn.Limiter on a fresh embedded engine, with `.clock`
  to move time (see vorn.testing.limiter);
- `vorn_async_limiter`: the same for asyncio;
- `vorn_disabled`: every check allowed during the test.
"""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from vorn import testing


@pytest.fixture
def vorn_limiter() -> testing.ClockLimiter:
    return testing.limiter()


@pytest.fixture
def vorn_async_limiter() -> testing.AsyncClockLimiter:
    return testing.async_limiter()


@pytest.fixture
def vorn_disabled() -> Iterator[None]:
    with testing.disabled():
        yield
