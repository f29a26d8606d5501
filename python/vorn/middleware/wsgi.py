"""A WSGI middleware that checks each request before the application sees
it: a denial is answered 429 with the rate-limit headers and Retry-After,
and an allowed response carries the headers too.

    app.wsgi_app = RateLimitMiddleware(app.wsgi_app, limiter, vorn.GCRA(10, 1))

When the server cannot be reached, the limiter's policy decides: a limiter
made with fail_open=True lets the request through (with no headers), one
without it lets the RuntimeError reach the server's error handling.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING

from vorn.decision import HeaderStyle
from vorn.limit import Limit
from vorn.limiter import Limiter, Limits

if TYPE_CHECKING:
    from wsgiref.types import StartResponse, WSGIApplication, WSGIEnvironment

    from _typeshed import OptExcInfo


def client_address(environ: WSGIEnvironment) -> str | None:
    """The address the request came from, as the server saw it. Behind a
    proxy, give a key function that reads the header your proxy sets."""
    address = environ.get("REMOTE_ADDR")
    return str(address) if address else None


class RateLimitMiddleware:
    """Checks `limits` for the identity `key(environ)` on each request; a
    request whose key is None is not limited. `cost(environ)` gives the cost
    of a request (1 by default)."""

    def __init__(self, app: WSGIApplication, limiter: Limiter, limits: Limits, *,
                 key: Callable[[WSGIEnvironment], str | None] = client_address,
                 cost: Callable[[WSGIEnvironment], int] | None = None,
                 header_style: HeaderStyle = "ratelimit", denied_body: bytes = b"Too Many Requests\n"):
        self._app = app
        self._limiter = limiter
        self._limits = limits if isinstance(limits, Limit) else tuple(limits)
        self._key = key
        self._cost = cost
        self._header_style: HeaderStyle = header_style
        self._denied_body = denied_body

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        identity = self._key(environ)
        if identity is None:
            return self._app(environ, start_response)
        cost = 1 if self._cost is None else self._cost(environ)
        decision = self._limiter.hit(identity, self._limits, cost)
        headers = list(decision.headers(self._header_style).items())
        if not decision.allowed:
            start_response("429 Too Many Requests", [("Content-Type", "text/plain; charset=utf-8"),
                                                     ("Content-Length", str(len(self._denied_body))), *headers])
            return [self._denied_body]

        def start_with_headers(status: str, response_headers: list[tuple[str, str]],
                               exc_info: OptExcInfo | None = None) -> Callable[[bytes], object]:
            return start_response(status, [*response_headers, *headers], exc_info)

        return self._app(environ, start_with_headers)
