"""The fallback during an outage: while the server cannot be reached (no
connection, no reply in time, the circuit breaker open), a limiter made with
`fallback="memory"` checks the same limits on an embedded engine in its own
process, and goes back to the server as soon as the server answers again
(with the breaker open, calls fail at once, then one probes the server after
its cooldown).

The fallback limits each process on its own: N processes each let through up
to the whole limit, N times the limit in all. `fallback_divisor=N` gives each
process its share instead: a window limit of L allows L // N hits (at least
one) per process, a GCRA limit of R per period allows R per N periods with a
burst of B // N (at least one), a concurrency limit of L allows L // N leases
(at least one). What was counted on the server before the outage is not seen
by the fallback, nor what the fallback counted by the server afterwards.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable

from vorn.concurrency import Lease
from vorn.decision import Decision
from vorn.limit import GCRA, Concurrency, FixedWindow, Limit, SlidingLog, SlidingWindow
from vorn.memory import MemoryClient
from vorn.modes import Mode

FALLBACKS = ("memory",)


def _share(count: int, divisor: int) -> int:
    return max(1, count // divisor)


def scaled(limit: Limit, divisor: int) -> Limit:
    """One process's share of a limit among `divisor` processes."""
    if divisor == 1:
        return limit
    if isinstance(limit, GCRA):
        return dataclasses.replace(limit, period=limit.period * divisor,
                                   burst=_share(limit.burst or limit.rate, divisor))
    if isinstance(limit, (Concurrency, FixedWindow, SlidingWindow, SlidingLog)):
        return dataclasses.replace(limit, limit=_share(limit.limit, divisor))
    raise TypeError(f"no share of {limit!r} is known")


class MemoryFallback:
    """The embedded engine a limiter checks on during an outage, and each
    limit's share on it."""

    def __init__(self, namespace: str, shadow: bool, divisor: int) -> None:
        if isinstance(divisor, bool) or not isinstance(divisor, int) or divisor < 1:
            raise ValueError(f"fallback_divisor must be a whole number of at least 1, got {divisor!r}")
        from vorn.limiter import Limiter

        self.client = MemoryClient()
        self._limiter = Limiter(self.client, namespace, shadow=shadow)
        self._divisor = divisor
        self._shares: dict[Limit, Limit] = {}
        self._originals: dict[Limit, Limit] = {}

    def _shares_of(self, limits: Limit | Iterable[Limit]) -> tuple[Limit, ...]:
        shares = []
        for limit in (limits,) if isinstance(limits, Limit) else limits:
            share = self._shares.get(limit)
            if share is None:
                share = self._shares[limit] = scaled(limit, self._divisor)
                self._originals.setdefault(share, limit)
            shares.append(share)
        return tuple(shares)

    def check(self, identity: str, limits: Limit | Iterable[Limit], cost: int, now: float | None, mode: Mode,
              token: int, leasing: bool) -> Decision:
        decision = self._limiter._check(identity, self._shares_of(limits), cost, now, mode, token, leasing)
        if decision.limit is not None:
            decision.limit = self._originals.get(decision.limit, decision.limit)
        decision.fallback = True
        return decision

    def lease(self, decision: Decision, identity: str, limits: Limit | Iterable[Limit], cost: int,
              token: int) -> Lease:
        release = self._limiter._send_args(identity, self._shares_of(limits), cost, Mode.RELEASE, token, -1)
        return Lease(decision, lambda: self.client.eval_script(*release))

    def refund(self, identity: str, limits: Limit | Iterable[Limit], cost: int, now: float | None) -> None:
        self._limiter.refund(identity, self._shares_of(limits), cost, now=now)

    def reset(self, identity: str, limits: Limit | Iterable[Limit]) -> None:
        self._limiter.reset(identity, self._shares_of(limits))


def memory_fallback(fallback: str | None, namespace: str, shadow: bool, divisor: int) -> MemoryFallback | None:
    if fallback is None:
        return None
    if fallback not in FALLBACKS:
        raise ValueError(f"fallback must be one of {', '.join(FALLBACKS)} or None, got {fallback!r}")
    return MemoryFallback(namespace, shadow, divisor)
