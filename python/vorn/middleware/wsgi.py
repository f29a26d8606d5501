"""A WSGI middleware that checks each request before the application sees
it.

    app.wsgi_app = RateLimitMiddleware(app.wsgi_app, limiter, vorn.GCRA(10, 1))

`limits`, `key` and `cost` may each be a function of the WSGI environ, so
that tiers and API keys are read per request. A denial is answered 429 with
the rate-limit headers and Retry-After (`denied(decision, environ)` answers
otherwise), an allowed response carries the headers. When a fail-closed
limiter cannot check, the request is answered 503 with Retry-After
(`unavailable(error, environ)` answers otherwise) rather than an error
reaching the server.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING

from vorn.decision import Decision, HeaderStyle
from vorn.limit import Limit
from vorn.limiter import Limiter, Limits
from vorn.middleware.answers import REASONS, Answer, Exemptions, text_denied, text_unavailable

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
    request whose key is None is not limited. `cost` is a request's cost (1
    by default). Requests of `exempt_methods` (OPTIONS, the CORS preflights,
    by default) and `exempt_paths` (a path, or a prefix ending in "/") are
    not checked; a response with a status in `exempt_statuses` (say 404)
    gives its hit back."""

    def __init__(self, app: WSGIApplication, limiter: Limiter,
                 limits: Limits | Callable[[WSGIEnvironment], Limits], *,
                 key: Callable[[WSGIEnvironment], str | None] = client_address,
                 cost: int | Callable[[WSGIEnvironment], int] | None = None,
                 header_style: HeaderStyle = "ratelimit",
                 denied: Callable[[Decision, WSGIEnvironment], Answer] = text_denied,
                 unavailable: Callable[[RuntimeError, WSGIEnvironment], Answer] = text_unavailable,
                 exempt_methods: Iterable[str] = ("OPTIONS",), exempt_paths: Iterable[str] = (),
                 exempt_statuses: Iterable[int] = (), denied_body: bytes | None = None):
        self._app = app
        self._limiter = limiter
        self._limits = limits if callable(limits) or isinstance(limits, Limit) else tuple(limits)
        self._key = key
        self._cost = 1 if cost is None else cost
        self._header_style: HeaderStyle = header_style
        self._denied = denied if denied_body is None else (lambda decision, environ: Answer(429, body=denied_body))
        self._unavailable = unavailable
        self._exemptions = Exemptions.of(exempt_methods, exempt_paths, exempt_statuses)

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        if self._exemptions.exempt(environ.get("REQUEST_METHOD", "GET"), environ.get("PATH_INFO", "")):
            return self._app(environ, start_response)
        identity = self._key(environ)
        if identity is None:
            return self._app(environ, start_response)
        limits: Limits = self._limits(environ) if callable(self._limits) else self._limits
        cost: int = self._cost(environ) if callable(self._cost) else self._cost
        try:
            decision = self._limiter.hit(identity, limits, cost)
        except RuntimeError as error:
            return _answer(self._unavailable(error, environ), [], start_response)
        headers = list(decision.headers(self._header_style, limits=limits).items())
        if not decision.allowed:
            return _answer(self._denied(decision, environ), headers, start_response)
        statuses = self._exemptions.statuses

        def start_with_headers(status: str, response_headers: list[tuple[str, str]],
                               exc_info: OptExcInfo | None = None) -> Callable[[bytes], object]:
            if statuses and int(status.split(" ", 1)[0]) in statuses:
                self._give_back(identity, limits, cost)
            # The middleware's figures replace any a view's decorator set: one set of headers.
            ours = {name.lower() for name, _ in headers}
            kept = [header for header in response_headers if header[0].lower() not in ours]
            return start_response(status, [*kept, *headers], exc_info)

        return self._app(environ, start_with_headers)

    def _give_back(self, identity: str, limits: Limits, cost: int) -> None:
        try:
            self._limiter.refund(identity, limits, cost)
        except RuntimeError:
            pass  # the response goes on; a hit not given back only costs its owner one


def _answer(answer: Answer, headers: list[tuple[str, str]], start_response: StartResponse) -> list[bytes]:
    given = {name.lower() for name, _ in answer.header_list()}
    status = f"{answer.status} {REASONS.get(answer.status, '')}".rstrip()
    start_response(status, [*answer.header_list(), *(header for header in headers if header[0].lower() not in given)])
    return [answer.body]
