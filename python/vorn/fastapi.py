"""Per-route limits in FastAPI, as a dependency.

    per_user = vorn.fastapi.RateLimit(limiter, vorn.GCRA(10, 1), key=lambda request: request.headers["x-user"])

    @app.get("/search", dependencies=[Depends(per_user)])
    async def search(): ...

`limits`, `key` and `cost` may each be a function of the Request, sync or
async. A denial raises a RateLimitExceeded that is also Starlette's
HTTPException (a JSON 429 with the headers, unless the application registers
a handler for vorn.RateLimitExceeded); a check that a fail-closed limiter
could not make raises vorn.web.CheckFailed, answered 503 with Retry-After in
the same way. An allowed request's response gets the headers (when the
endpoint returns a value rather than a Response of its own). The dependency
returns the Decision, for an endpoint that wants it.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable

from starlette.requests import Request
from starlette.responses import Response

from vorn import web
from vorn.asyncio import Limiter
from vorn.decision import Decision, HeaderStyle
from vorn.limit import Limit
from vorn.limiter import Limits
from vorn.middleware.asgi import value_for

__all__ = ["RateLimit", "client_address"]


def client_address(request: Request) -> str | None:
    """The address the request came from, as the server saw it. Behind a
    proxy, give a key function that reads the header your proxy sets."""
    return request.client.host if request.client else None


class RateLimit:
    """A dependency that checks `limits` for `key(request)` (None: not limited)."""

    def __init__(self, limiter: Limiter, limits: Limits | Callable[[Request], Limits | Awaitable[Limits]], *,
                 key: Callable[[Request], str | None | Awaitable[str | None]] = client_address,
                 cost: int | Callable[[Request], int | Awaitable[int]] = 1,
                 header_style: HeaderStyle | None = "ratelimit"):
        self._limiter = limiter
        self._limits = limits if callable(limits) or isinstance(limits, Limit) else tuple(limits)
        self._key = key
        self._cost = cost
        self._header_style = header_style

    async def __call__(self, request: Request, response: Response) -> Decision | None:
        identity = await value_for(self._key, request)
        if identity is None:
            return None
        limits = await value_for(self._limits, request)
        try:
            decision = await self._limiter.hit(identity, limits, await value_for(self._cost, request))
        except RuntimeError as error:
            web.unavailable(error, ())
            raise
        headers = decision.headers(self._header_style or "ratelimit", limits=limits)
        if not decision.allowed:
            web.deny(decision, headers, ())
        if self._header_style is not None:
            response.headers.update(headers)
        return decision

