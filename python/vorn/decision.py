"""The answer to one check, and the headers that tell a client about it."""

from __future__ import annotations

import math
import time
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Literal

from vorn.limit import Limit

# "ratelimit": RateLimit-Limit, -Remaining and -Reset (seconds to wait);
# "structured": the IETF draft's RateLimit-Policy and RateLimit fields (draft 11),
# each policy named after its limit;
# "x-ratelimit": X-RateLimit-Limit, -Remaining and -Reset (the time of the reset,
# in seconds since 1970, as older clients expect).
HeaderStyle = Literal["ratelimit", "structured", "x-ratelimit"]
HEADER_STYLES: tuple[HeaderStyle, ...] = ("ratelimit", "structured", "x-ratelimit")


@dataclass(slots=True)
class Decision:
    """The outcome of a hit or a peek (a plain value; not frozen, since
    freezing would cost each check about a microsecond).

    `limit` is the limit these figures describe: the one that denied (the one
    with the longest wait when several did), or else the one with the fewest
    hits left. `remaining` counts the hits it has left, after this hit when it
    is allowed (a peek reports what the hit would leave). `retry_after` is the
    wait in seconds before the same hit would be allowed, None when it was
    allowed or can never be (a cost above what the limit holds). `reset_after`
    is the wait until the limit is back to its full quota. A decision made
    without the server under the fail-open policy is allowed, has
    `failed_open` set, and knows no figures (None). A hit that only shadow
    limits deny is allowed with `shadow_denied` set, and its figures are
    those of the shadow limit that denied: what would have happened.
    `fallback` is set when the limiter's embedded fallback answered during
    an outage: its figures are this process's share of the limit.
    """

    allowed: bool
    limit: Limit | None
    remaining: int | None
    retry_after: float | None
    reset_after: float | None
    failed_open: bool = False
    shadow_denied: bool = False
    fallback: bool = False

    @property
    def denied_by(self) -> Limit | None:
        return None if self.allowed else self.limit

    def headers(self, style: HeaderStyle = "ratelimit", *, now: float | None = None,
                limits: Limit | Iterable[Limit] | None = None) -> dict[str, str]:
        """The headers of `style` (see HeaderStyle), waits rounded up to whole
        seconds, and Retry-After on a denial that can be retried. The figures
        are those of the limit that binds (`limit`); the structured style
        also lists, in RateLimit-Policy, every limit of the check given in
        `limits` (shadow ones left out). `now` (seconds since 1970) dates the
        X-RateLimit-Reset time. Empty for a decision made without the server."""
        limit = self.limit
        if limit is None or self.remaining is None or self.reset_after is None:
            return {}
        # A sliding window reports when its counters empty, which can be past
        # the window; a client only needs to know when the quota is back.
        reset = min(math.ceil(self.reset_after), math.ceil(limit.window))
        if style == "ratelimit":
            headers = {"RateLimit-Limit": str(limit.quota), "RateLimit-Remaining": str(self.remaining),
                       "RateLimit-Reset": str(reset)}
        elif style == "structured":
            headers = {"RateLimit-Policy": ", ".join(_policy(each) for each in _policies(limit, limits)),
                       "RateLimit": f"{_quoted(limit.name)};r={self.remaining};t={reset}"}
        elif style == "x-ratelimit":
            at = math.ceil((time.time() if now is None else now) + min(self.reset_after, limit.window))
            headers = {"X-RateLimit-Limit": str(limit.quota), "X-RateLimit-Remaining": str(self.remaining),
                       "X-RateLimit-Reset": str(at)}
        else:
            raise ValueError(f"unknown header style {style!r}: one of {', '.join(HEADER_STYLES)}")
        if not self.allowed and self.retry_after is not None:
            headers["Retry-After"] = str(math.ceil(self.retry_after))
        return headers


def _policies(binding: Limit, limits: Limit | Iterable[Limit] | None) -> list[Limit]:
    """The binding limit, then the check's other enforced limits, each name once."""
    named = {binding.name: binding}
    for limit in (() if limits is None else (limits,) if isinstance(limits, Limit) else limits):
        if not limit.shadow:
            named.setdefault(limit.name, limit)
    return list(named.values())


def _policy(limit: Limit) -> str:
    return f"{_quoted(limit.name)};q={limit.quota};w={math.ceil(limit.window)}"


def _quoted(name: str) -> str:
    """A structured-field String (a limit's name is printable ASCII)."""
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


class RateLimitExceeded(Exception):
    """Raised where a denial cannot be returned (an acquire, a decorated
    function); `decision` tells how long to wait."""

    def __init__(self, decision: Decision):
        super().__init__(f"rate limit exceeded: retry after {decision.retry_after} s")
        self.decision = decision
