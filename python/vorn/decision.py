"""The answer to one check, and the headers that tell a client about it."""

from __future__ import annotations

import math
import time
from dataclasses import dataclass
from typing import Literal

from vorn.limit import Limit

# "ratelimit": RateLimit-Limit, -Remaining and -Reset (seconds to wait);
# "structured": the IETF draft's RateLimit-Policy and RateLimit fields (draft 11);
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

    def headers(self, style: HeaderStyle = "ratelimit", *, now: float | None = None) -> dict[str, str]:
        """The headers of `style` (see HeaderStyle), waits rounded up to whole
        seconds, and Retry-After on a denial that can be retried. `now`
        (seconds since 1970) dates the X-RateLimit-Reset time. Empty for a
        decision made without the server."""
        if self.limit is None or self.remaining is None or self.reset_after is None:
            return {}
        reset = math.ceil(self.reset_after)
        if style == "ratelimit":
            headers = {"RateLimit-Limit": str(self.limit.quota), "RateLimit-Remaining": str(self.remaining),
                       "RateLimit-Reset": str(reset)}
        elif style == "structured":
            name = f'"{self.limit.algorithm}"'
            headers = {"RateLimit-Policy": f"{name};q={self.limit.quota};w={math.ceil(self.limit.window)}",
                       "RateLimit": f"{name};r={self.remaining};t={reset}"}
        elif style == "x-ratelimit":
            at = math.ceil((time.time() if now is None else now) + self.reset_after)
            headers = {"X-RateLimit-Limit": str(self.limit.quota), "X-RateLimit-Remaining": str(self.remaining),
                       "X-RateLimit-Reset": str(at)}
        else:
            raise ValueError(f"unknown header style {style!r}: one of {', '.join(HEADER_STYLES)}")
        if not self.allowed and self.retry_after is not None:
            headers["Retry-After"] = str(math.ceil(self.retry_after))
        return headers


class RateLimitExceeded(Exception):
    """Raised where a denial cannot be returned (an acquire, a decorated
    function); `decision` tells how long to wait."""

    def __init__(self, decision: Decision):
        super().__init__(f"rate limit exceeded: retry after {decision.retry_after} s")
        self.decision = decision
