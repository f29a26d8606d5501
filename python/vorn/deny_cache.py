"""A local memory of denials, so that an identity flooding a service is
denied in-process until its wait is over, without a call to the server.

A denial of a cost stays a denial for that cost or more until its wait ends
(no algorithm allows more sooner), unless something gives hits back: a
`reset` or refund by another process is seen only when the remembered wait
ends. That is the one way the cache can deny what the server would allow; it
never allows what the server would deny, since it never allows anything.

Thread-safe: every change happens under one lock.
"""

from __future__ import annotations

import threading
from collections import OrderedDict
from collections.abc import Hashable
from dataclasses import dataclass
from typing import NamedTuple

from vorn.decision import Decision


class DenyKey(NamedTuple):
    """What a denial is remembered by: a limiter's namespace (as its keys
    start), the identity, its limits, and the clock the check ran on (the
    server's, timed here on the monotonic clock, or the caller's `now`), so
    that limiters sharing a cache never answer for one another and times of
    one clock are never compared with another's."""

    namespace_start: str
    identity: str
    limits: Hashable
    server_clock: bool


@dataclass(frozen=True, slots=True)
class _Denial:
    at: float
    until: float
    cost: int
    decision: Decision


class DenyCache:
    """Remembers up to `max_entries` denials (the least recently used go
    first), each until its retry time on the clock of the checks."""

    def __init__(self, max_entries: int = 10_000):
        if max_entries <= 0:
            raise ValueError(f"max_entries must be positive, got {max_entries}")
        self._max_entries = max_entries
        self._denials: OrderedDict[DenyKey, _Denial] = OrderedDict()
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return len(self._denials)

    def lookup(self, key: DenyKey, cost: int, now: float) -> Decision | None:
        """The remembered denial of a hit of `cost` at `now`, its wait counted
        down (for a cost above the one denied, the wait is a lower bound);
        None when the server has to decide. A clock set back before the
        denial was made ends it: its wait can no longer be counted down."""
        with self._lock:
            denial = self._denials.get(key)
            if denial is None:
                return None
            if not denial.at <= now < denial.until:
                del self._denials[key]
                return None
            self._denials.move_to_end(key)
        if cost < denial.cost:
            return None
        base = denial.decision
        assert base.reset_after is not None
        return Decision(False, base.limit, base.remaining, denial.until - now,
                        max(base.reset_after - (now - denial.at), 0.0))

    def remember(self, key: DenyKey, cost: int, now: float, decision: Decision) -> None:
        """Keeps a denial that can be retried, made with the clock at `now`
        read before the server decided."""
        if decision.allowed or decision.retry_after is None:
            return
        denial = _Denial(now, now + decision.retry_after, cost, decision)
        with self._lock:
            self._denials[key] = denial
            self._denials.move_to_end(key)
            while len(self._denials) > self._max_entries:
                self._denials.popitem(last=False)

    def forget(self, namespace_start: str, identity: str) -> None:
        """Drops the denials of an identity in one namespace, after this
        process gave it hits back."""
        with self._lock:
            for key in [key for key in self._denials
                        if key.identity == identity and key.namespace_start == namespace_start]:
                del self._denials[key]
