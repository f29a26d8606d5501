"""Limit definitions: what a limiter counts, per identity.

Each definition is checked when it is made, so that a bad one raises
ValueError before anything is sent, and turned once into the integers its Lua
algorithm receives. Times cross into Lua as whole microseconds; Lua numbers are
doubles, exact only up to 2**53, so every stored time and every product the
scripts form must stay below 2**52, which leaves the other half for the clock
(2**52 microseconds after 1970 is the year 2112).
"""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass, field

EXACT_LIMIT = 2**52
MICROSECONDS = 1_000_000

# The number each algorithm is known by inside the scripts.
GCRA_CODE, FIXED_WINDOW_CODE, SLIDING_WINDOW_CODE, SLIDING_LOG_CODE = 1, 2, 3, 4


def _positive_count(name: str, value: int) -> int:
    count = operator.index(value)
    if count <= 0:
        raise ValueError(f"{name} must be a positive whole number, got {count}")
    return count


def _period_microseconds(period: float) -> int:
    if not (period > 0 and math.isfinite(period)):
        raise ValueError(f"period must be a positive number of seconds, got {period}")
    microseconds = round(period * MICROSECONDS)
    if microseconds < 1:
        raise ValueError(f"period must be at least one microsecond, got {period} s")
    return microseconds


def _within_exact_range(what: str, value: int) -> None:
    if value >= EXACT_LIMIT:
        raise ValueError(f"{what} is {value} microseconds, beyond the 2**52 that the scripts compute exactly")


@dataclass(frozen=True)
class Limit:
    """What every limit shares; the concrete ones are GCRA, FixedWindow,
    SlidingWindow and SlidingLog."""

    # The most hits the limit lets through at once, as RateLimit-Limit reports it.
    quota: int = field(init=False, repr=False)
    # Filled in by each definition: its name in key texts, its number in the
    # scripts and the two integers its algorithm takes.
    algorithm: str = field(init=False, repr=False, compare=False)
    code: int = field(init=False, repr=False, compare=False)
    script_args: tuple[int, int] = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        raise TypeError("Limit is what the limits share: make a GCRA, FixedWindow, SlidingWindow or SlidingLog")

    def _settle(self, algorithm: str, code: int, quota: int, script_args: tuple[int, int]) -> None:
        object.__setattr__(self, "quota", quota)
        object.__setattr__(self, "algorithm", algorithm)
        object.__setattr__(self, "code", code)
        object.__setattr__(self, "script_args", script_args)

    @property
    def key_text(self) -> str:
        """The part of a key that names this limit: a changed definition counts afresh."""
        return f"{self.algorithm}:{self.script_args[0]}:{self.script_args[1]}"


@dataclass(frozen=True)
class GCRA(Limit):
    """`rate` hits per `period` seconds, up to `burst` at once (by default `rate`).

    The generic cell rate algorithm keeps one timestamp per identity and gives
    the exact wait before the next hit fits. The interval between hits,
    period / rate, is rounded up to a whole microsecond.
    """

    rate: int
    period: float
    burst: int | None = None

    def __post_init__(self) -> None:
        rate = _positive_count("rate", self.rate)
        period = _period_microseconds(self.period)
        burst = rate if self.burst is None else _positive_count("burst", self.burst)
        if rate > period:
            raise ValueError(f"rate {rate} per {self.period} s is more than one hit per microsecond")
        interval = -(-period // rate)
        _within_exact_range("burst × (period / rate)", burst * interval)
        self._settle("gcra", GCRA_CODE, burst, (interval, burst))


def _window_args(limit: int, period: float) -> tuple[int, int]:
    count = _positive_count("limit", limit)
    microseconds = _period_microseconds(period)
    _within_exact_range("limit × period", count * microseconds)
    return count, microseconds


@dataclass(frozen=True)
class FixedWindow(Limit):
    """`limit` hits in each window of `period` seconds, windows aligned to the
    clock (a 60 s window starts on the minute). One counter per identity."""

    limit: int
    period: float

    def __post_init__(self) -> None:
        args = _window_args(self.limit, self.period)
        self._settle("fixed-window", FIXED_WINDOW_CODE, args[0], args)


@dataclass(frozen=True)
class SlidingWindow(Limit):
    """`limit` hits per `period` seconds, counted in clock-aligned windows
    with the previous window weighted by how much of it still overlaps the
    last `period` seconds. Two counters per identity."""

    limit: int
    period: float

    def __post_init__(self) -> None:
        args = _window_args(self.limit, self.period)
        self._settle("sliding-window", SLIDING_WINDOW_CODE, args[0], args)


@dataclass(frozen=True)
class SlidingLog(Limit):
    """Exactly `limit` hits in any `period` seconds: one entry per hit, kept
    until it leaves the window, so memory grows with the limit. For small limits."""

    limit: int
    period: float

    def __post_init__(self) -> None:
        args = _window_args(self.limit, self.period)
        self._settle("sliding-log", SLIDING_LOG_CODE, args[0], args)

