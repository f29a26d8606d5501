"""The answer to one check, and the standard headers that tell a client about it."""

from __future__ import annotations

import math
from dataclasses import dataclass

from vorn.limit import Limit


@dataclass(slots=True)
class Decision:
    """The outcome of a hit or a peek (a plain value; not frozen, since
    freezing would cost each check about a microsecond).

    `limit` is the limit these figures describe: the one that denied (the one
    with the longest wait when several did), or else the one with the fewest
    hits left. `remaining` counts the hits it has left, after this hit when it
    was allowed. `retry_after` is the wait in seconds before the same hit
    would be allowed, None when it was allowed or can never be (a cost above
    what the limit holds). `reset_after` is the wait until the limit is back
    to its full quota. A decision made without the server under the fail-open
    policy is allowed, has `failed_open` set, and knows no figures (None).
    """

    allowed: bool
    limit: Limit | None
    remaining: int | None
    retry_after: float | None
    reset_after: float | None
    failed_open: bool = False

    @property
    def denied_by(self) -> Limit | None:
        return None if self.allowed else self.limit

    def headers(self) -> dict[str, str]:
        """RateLimit-Limit, RateLimit-Remaining and RateLimit-Reset (whole
        seconds, rounded up), and Retry-After on a denial that can be retried.
        Empty for a decision made without the server."""
        if self.limit is None or self.remaining is None or self.reset_after is None:
            return {}
        headers = {
            "RateLimit-Limit": str(self.limit.quota),
            "RateLimit-Remaining": str(self.remaining),
            "RateLimit-Reset": str(math.ceil(self.reset_after)),
        }
        if not self.allowed and self.retry_after is not None:
            headers["Retry-After"] = str(math.ceil(self.retry_after))
        return headers
