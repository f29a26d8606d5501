"""Limit definitions: what a limiter counts, per identity.

Each definition is checked when it is made, so that a bad one raises
ValueError before anything is sent, and turned once into the integers its Lua
algorithm receives. Times cross into Lua as whole microseconds; Lua numbers are
doubles, exact only up to 2**53, so every stored time and count stays below
2**52, which leaves the other half for the clock (2**52 microseconds after
1970 is the year 2112); the sliding window's products of counts and times,
which pass 2**53 for quotas such as a billion a month, are computed exactly in
parts by the scripts.

The limits that keep one sorted-set entry per unit counted (SlidingLog,
Concurrency) bound the work of a call, during which the server runs nothing
else (some 2 to 5 microseconds an entry): a call takes at most MAX_UNITS of
them, and a sliding log, which keeps each hit for a period and drops the
ones that left all at once, holds at most MAX_LOG_ENTRIES.

Each kind of limit names its Lua file, whose table of functions carries the
file's name, and the number the scripts know it by: the registration in the
scripts is generated from these.
"""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass, field
from typing import ClassVar

EXACT_LIMIT = 2**52
MICROSECONDS = 1_000_000
# A window's period: the scripts add two periods to the clock.
MAX_WINDOW = 2**51
MAX_UNITS = 1_000
MAX_LOG_ENTRIES = 10_000


def _positive_count(name: str, value: int) -> int:
    count = operator.index(value)
    if count <= 0:
        raise ValueError(f"{name} must be a positive whole number, got {count}")
    return count


def _microseconds(name: str, seconds: float) -> int:
    if not (seconds > 0 and math.isfinite(seconds)):
        raise ValueError(f"{name} must be a positive number of seconds, got {seconds}")
    microseconds = round(seconds * MICROSECONDS)
    if microseconds < 1:
        raise ValueError(f"{name} must be at least one microsecond, got {seconds} s")
    return microseconds


def _within_exact_range(what: str, value: int, unit: str = "microseconds", bound: int = EXACT_LIMIT) -> None:
    if value >= bound:
        raise ValueError(f"{what} is {value} {unit}, beyond the 2**{bound.bit_length() - 1} that the scripts "
                         f"compute exactly")




@dataclass(frozen=True)
class Limit:
    """What every limit shares; the concrete ones are GCRA, FixedWindow,
    SlidingWindow, SlidingLog and Concurrency.

    A `shadow` limit is checked and counted like any other, but a denial of
    its own only shows in the decision (`shadow_denied`): how a new limit is
    tried out before it is enforced. It keeps the state of the same limit
    enforced, so switching it on later starts from what it has counted.

    `name` names the limit's policy in the structured headers; by default
    its kind, quota and window ("fixed-window-100-60s"), which no other
    definition shares. It does not change what is counted.
    """

    # The number each kind of limit is known by inside the scripts, its Lua
    # file (whose table of functions is named after it) and its name in key texts.
    code: ClassVar[int]
    lua_file: ClassVar[str]
    algorithm: ClassVar[str]
    # Whether the scripts can give back a counted hit of this kind.
    refundable: ClassVar[bool] = True
    # The most a hit, peek or acquire may take of it: kinds that keep an
    # entry per unit do that much work per call.
    max_cost: ClassVar[int] = EXACT_LIMIT - 1

    # The most hits the limit lets through at once, as RateLimit-Limit reports
    # it, and the seconds it takes to give them all back.
    quota: int = field(init=False, repr=False)
    window: float = field(init=False, repr=False, compare=False)
    # The two integers the algorithm takes.
    script_args: tuple[int, int] = field(init=False, repr=False, compare=False)
    shadow: bool = field(default=False, kw_only=True, repr=False)
    name: str = field(default="", kw_only=True, repr=False)

    def __post_init__(self) -> None:
        raise TypeError("Limit is what the limits share: make a GCRA, FixedWindow, SlidingWindow, SlidingLog "
                        "or Concurrency")

    def _settle(self, quota: int, window: float, script_args: tuple[int, int]) -> None:
        object.__setattr__(self, "quota", quota)
        object.__setattr__(self, "window", window)
        object.__setattr__(self, "script_args", script_args)
        if self.name and not all(" " <= char <= "~" for char in self.name):
            raise ValueError(f"name must be printable ASCII (it is sent in headers), got {self.name!r}")
        if not self.name:
            window_text = f"{round(window * MICROSECONDS) / MICROSECONDS:.6f}".rstrip("0").rstrip(".")
            object.__setattr__(self, "name", f"{self.algorithm}-{quota}-{window_text}s")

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

    code = 1
    lua_file = "gcra.lua"
    algorithm = "gcra"

    rate: int
    period: float
    burst: int | None = None

    def __post_init__(self) -> None:
        rate = _positive_count("rate", self.rate)
        period = _microseconds("period", self.period)
        burst = rate if self.burst is None else _positive_count("burst", self.burst)
        if rate > period:
            raise ValueError(f"rate {rate} per {self.period} s is more than one hit per microsecond")
        interval = -(-period // rate)
        _within_exact_range("burst × (period / rate)", burst * interval)
        self._settle(burst, burst * interval / MICROSECONDS, (interval, burst))


@dataclass(frozen=True)
class _Window(Limit):
    """`limit` hits per `period` seconds, counted in the way of each window kind."""

    limit: int
    period: float

    def __post_init__(self) -> None:
        count = _positive_count("limit", self.limit)
        microseconds = _microseconds("period", self.period)
        _within_exact_range("limit", count, "hits")
        _within_exact_range("period", microseconds, "microseconds", MAX_WINDOW)
        self._settle(count, microseconds / MICROSECONDS, (count, microseconds))


@dataclass(frozen=True)
class FixedWindow(_Window):
    """`limit` hits in each window of `period` seconds, windows aligned to the
    clock (a 60 s window starts on the minute). One counter per identity."""

    code = 2
    lua_file = "fixed_window.lua"
    algorithm = "fixed-window"


@dataclass(frozen=True)
class SlidingWindow(_Window):
    """`limit` hits per `period` seconds, counted in clock-aligned windows
    with the previous window weighted by how much of it still overlaps the
    last `period` seconds. Two counters per identity."""

    code = 3
    lua_file = "sliding_window.lua"
    algorithm = "sliding-window"


@dataclass(frozen=True)
class SlidingLog(_Window):
    """Exactly `limit` hits in any `period` seconds: one entry per hit, kept
    until it leaves the window, so memory grows with the limit. For small
    limits: at most MAX_LOG_ENTRIES, and at most MAX_UNITS a call."""

    code = 4
    lua_file = "sliding_log.lua"
    algorithm = "sliding-log"
    max_cost = MAX_UNITS

    def __post_init__(self) -> None:
        super().__post_init__()
        if self.limit > MAX_LOG_ENTRIES:
            raise ValueError(f"limit is {self.limit}, beyond the {MAX_LOG_ENTRIES:,} hits a SlidingLog keeps per "
                             f"identity (an entry each): take a SlidingWindow or GCRA for larger quotas")


@dataclass(frozen=True)
class Concurrency(Limit):
    """At most `limit` requests of one identity in flight at once, each
    holding a lease from `Limiter.acquire` until it is released. A lease not
    released within `timeout` seconds (its process died, say) expires on the
    server. One sorted set of leases per identity, one entry a unit of cost:
    a call takes at most MAX_UNITS."""

    code = 5
    lua_file = "concurrency.lua"
    algorithm = "concurrency"
    refundable = False
    max_cost = MAX_UNITS

    limit: int
    timeout: float

    def __post_init__(self) -> None:
        count = _positive_count("limit", self.limit)
        microseconds = _microseconds("timeout", self.timeout)
        _within_exact_range("timeout", microseconds)
        self._settle(count, microseconds / MICROSECONDS, (count, microseconds))


KINDS: tuple[type[Limit], ...] = (GCRA, FixedWindow, SlidingWindow, SlidingLog, Concurrency)
