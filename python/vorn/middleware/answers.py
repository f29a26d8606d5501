"""What the middlewares answer when they do not pass a request on: a denial
(429 with the rate-limit headers and Retry-After) or a check that could not
be made under a fail-closed limiter (503 with Retry-After), in plain text by
default or JSON for JSON APIs; and the rules both middlewares share about
what is checked at all.

An application gives its own answers as functions of the decision (or the
limiter's error) and the request (the ASGI scope, or the WSGI environ):
`denied=lambda decision, request: ...` returning an Answer (or, in the ASGI
middleware, any ASGI application, such as a Starlette Response; awaitable
too). The middleware adds the rate-limit headers to a denial's answer.
"""

from __future__ import annotations

import json
import math
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field

from vorn.decision import Decision
from vorn.web import DENIED_TEXT, UNAVAILABLE_TEXT, unavailable_headers

REASONS = {429: "Too Many Requests", 503: "Service Unavailable"}


@dataclass(frozen=True)
class Answer:
    """A complete response: status, headers and body."""

    status: int
    headers: Mapping[str, str] = field(default_factory=dict)
    body: bytes = b""
    content_type: str = "text/plain; charset=utf-8"

    def header_list(self) -> list[tuple[str, str]]:
        return [("Content-Type", self.content_type), ("Content-Length", str(len(self.body))),
                *self.headers.items()]


def text_denied(decision: Decision, request: object) -> Answer:
    return Answer(429, body=DENIED_TEXT.encode())


def json_denied(decision: Decision, request: object) -> Answer:
    """{"error": "rate limit exceeded", "retry_after": whole seconds, or null}"""
    wait = None if decision.retry_after is None else math.ceil(decision.retry_after)
    return Answer(429, body=json.dumps({"error": "rate limit exceeded", "retry_after": wait}).encode(),
                  content_type="application/json")


def text_unavailable(error: RuntimeError, request: object) -> Answer:
    return Answer(503, unavailable_headers(), UNAVAILABLE_TEXT.encode())


def json_unavailable(error: RuntimeError, request: object) -> Answer:
    headers = unavailable_headers()
    body = {"error": "rate limit unavailable", "retry_after": int(headers["Retry-After"])}
    return Answer(503, headers, json.dumps(body).encode(), "application/json")


@dataclass(frozen=True)
class Exemptions:
    """What is never checked: requests of `methods` (CORS preflights by
    default), paths equal to one of `paths` or under one that ends in "/";
    and responses whose status is in `statuses` give their hit back (a 404
    costs nothing)."""

    methods: frozenset[str]
    paths: tuple[str, ...]
    statuses: frozenset[int]

    @classmethod
    def of(cls, methods: Iterable[str], paths: Iterable[str], statuses: Iterable[int]) -> Exemptions:
        return cls(frozenset(method.upper() for method in methods), tuple(paths), frozenset(statuses))

    def exempt(self, method: str, path: str) -> bool:
        if method in self.methods:
            return True
        return any(path == exempt or (exempt.endswith("/") and path.startswith(exempt)) for exempt in self.paths)
