"""An ASGI middleware (Starlette, FastAPI or any ASGI application) that
checks each HTTP request before the application sees it: a denial is
answered 429 with the rate-limit headers and Retry-After, and an allowed
response carries the headers too.

    app.add_middleware(RateLimitMiddleware, limiter=limiter, limits=vorn.GCRA(10, 1))

`limiter` is a vorn.asyncio.Limiter. When the server cannot be reached, its
policy decides: a limiter made with fail_open=True lets the request through
(with no headers), one without it lets the RuntimeError reach the server's
error handling (a 500). Other kinds of connection (websocket, lifespan) pass
through unchecked.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, MutableMapping
from typing import Any

from vorn.asyncio import Limiter
from vorn.decision import HeaderStyle
from vorn.limit import Limit
from vorn.limiter import Limits

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]


def client_address(scope: Scope) -> str | None:
    """The address the request came from, as the server saw it. Behind a
    proxy, give a key function that reads the header your proxy sets."""
    client = scope.get("client")
    return str(client[0]) if client else None


class RateLimitMiddleware:
    """Checks `limits` for the identity `key(scope)` on each HTTP request; a
    request whose key is None is not limited. `cost(scope)` gives the cost of
    a request (1 by default); `header_style` the headers sent (see
    vorn.decision.HeaderStyle)."""

    def __init__(self, app: ASGIApp, limiter: Limiter, limits: Limits, *,
                 key: Callable[[Scope], str | None] = client_address,
                 cost: Callable[[Scope], int] | None = None,
                 header_style: HeaderStyle = "ratelimit", denied_body: bytes = b"Too Many Requests\n"):
        self._app = app
        self._limiter = limiter
        self._limits = limits if isinstance(limits, Limit) else tuple(limits)
        self._key = key
        self._cost = cost
        self._header_style: HeaderStyle = header_style
        self._denied_body = denied_body

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        identity = self._key(scope) if scope["type"] == "http" else None
        if identity is None:
            await self._app(scope, receive, send)
            return
        cost = 1 if self._cost is None else self._cost(scope)
        decision = await self._limiter.hit(identity, self._limits, cost)
        headers = [(name.lower().encode("latin-1"), value.encode("latin-1"))
                   for name, value in decision.headers(self._header_style).items()]
        if not decision.allowed:
            await send({"type": "http.response.start", "status": 429,
                        "headers": [(b"content-type", b"text/plain; charset=utf-8"),
                                    (b"content-length", str(len(self._denied_body)).encode()), *headers]})
            await send({"type": "http.response.body", "body": self._denied_body})
            return

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start" and headers:
                message = {**message, "headers": [*message.get("headers", []), *headers]}
            await send(message)

        await self._app(scope, receive, send_with_headers)
