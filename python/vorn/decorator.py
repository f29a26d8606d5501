"""A decorator that checks a limit before each call of a function: plain
functions, Flask views and Django views alike.

    @rate_limited(limiter, vorn.GCRA(5, 60), key=lambda request: request.META["REMOTE_ADDR"],
                  on_denied=lambda decision: HttpResponse(status=429, headers=decision.headers()))
    def login(request): ...

`key` receives the call's arguments and names the identity (None: not
limited). A denied call does not run: it returns `on_denied(decision)`, or
raises RateLimitExceeded when no on_denied is given. When the server cannot
be reached, the limiter's policy decides (fail_open=True lets calls run).
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import ParamSpec, TypeVar

from vorn.decision import Decision, RateLimitExceeded
from vorn.limit import Limit
from vorn.limiter import Limiter, Limits

P = ParamSpec("P")
R = TypeVar("R")


def rate_limited(limiter: Limiter, limits: Limits, *, key: Callable[P, str | None], cost: int = 1,
                 on_denied: Callable[[Decision], R] | None = None) -> Callable[[Callable[P, R]], Callable[P, R]]:
    """Checks `limits` for `key(*args, **kwargs)` before each call."""
    # An iterator would be spent by the first call.
    checked = limits if isinstance(limits, Limit) else tuple(limits)

    def decorate(function: Callable[P, R]) -> Callable[P, R]:
        @functools.wraps(function)
        def limited(*args: P.args, **kwargs: P.kwargs) -> R:
            identity = key(*args, **kwargs)
            if identity is not None:
                decision = limiter.hit(identity, checked, cost)
                if not decision.allowed:
                    if on_denied is None:
                        raise RateLimitExceeded(decision)
                    return on_denied(decision)
            return function(*args, **kwargs)

        return limited

    return decorate
