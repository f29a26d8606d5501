"""Running a test's coroutine on each event loop the async client supports:
the default asyncio loop and uvloop. Import `on_each_loop` into a test module."""

from __future__ import annotations

import asyncio
import time

import pytest
import uvloop

LOOPS = {"asyncio": None, "uvloop": uvloop.new_event_loop}


@pytest.fixture(params=list(LOOPS))
def on_each_loop(request):
    """run(coroutine_function, *args): its result, on a fresh loop of the kind."""

    def run(main, *args):
        with asyncio.Runner(loop_factory=LOOPS[request.param]) as runner:
            return runner.run(main(*args))

    return run


class Ticker:
    """A task that wakes every millisecond and keeps how late each wake-up was."""

    def __init__(self) -> None:
        self.lags: list[float] = []
        self._task: asyncio.Task | None = None

    async def _tick(self) -> None:
        while True:
            due = time.perf_counter() + 0.001
            await asyncio.sleep(0.001)
            self.lags.append(time.perf_counter() - due)

    def __enter__(self) -> Ticker:
        self._task = asyncio.get_running_loop().create_task(self._tick())
        return self

    def __exit__(self, *exc) -> None:
        assert self._task is not None
        self._task.cancel()

    def worst(self) -> float:
        return max(self.lags)
