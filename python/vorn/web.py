"""How a decorated view answers in the framework that called it, when no
handler of the user's says otherwise: a denial with 429 and the rate-limit
headers, a check that could not be made (the limiter fails closed) with 503
and Retry-After, and the headers of an allowed response.

The framework is recognised by what it hands the view, and only among the
frameworks already imported (none is ever imported here for the test):

- Flask (a request context is active): a werkzeug HTTPException carrying the
  response, which Flask sends as it is.
- Django (an argument is an HttpRequest): the HttpResponse itself.
- Starlette and FastAPI (Starlette is imported): Starlette's HTTPException,
  which their exception middleware turns into the answer (JSON in FastAPI).
- Anything else: RateLimitExceeded, or the limiter's own error.

Every exception raised for a denial is a RateLimitExceeded, and for a failed
check a CheckFailed, whatever the framework: handlers registered for them
answer in the application's own way.
"""

from __future__ import annotations

import functools
import sys
from collections.abc import Mapping
from typing import Any

from vorn.decision import Decision, RateLimitExceeded

DENIED_TEXT = "Too Many Requests\n"
UNAVAILABLE_TEXT = "Service Unavailable\n"
# What a client is told to wait when the limiter could not decide: long
# enough for a breaker's cooldown to end, short enough not to lose it.
UNAVAILABLE_RETRY_AFTER = 1


class CheckFailed(Exception):
    """What an integration raises, in frameworks that answer exceptions, when
    the limiter fails closed and could not check: a 503 with Retry-After
    unless the application registers a handler for it. Its cause is the
    limiter's error."""


def unavailable_headers(retry_after: int = UNAVAILABLE_RETRY_AFTER) -> dict[str, str]:
    return {"Retry-After": str(retry_after)}


def _flask_active() -> bool:
    flask = sys.modules.get("flask")
    return flask is not None and bool(flask.has_request_context())


def _django_request(args: tuple[Any, ...]) -> bool:
    http = sys.modules.get("django.http")
    return http is not None and any(isinstance(arg, http.HttpRequest) for arg in args)


def deny(decision: Decision, headers: Mapping[str, str], args: tuple[Any, ...]) -> Any:
    """Raises the framework's 429 (a RateLimitExceeded), or returns Django's."""
    if _flask_active():
        raise _flask_exceptions()[0](decision, 429, DENIED_TEXT, headers)
    if _django_request(args):
        from django.http import HttpResponse

        return HttpResponse(DENIED_TEXT, status=429, headers=headers, content_type="text/plain; charset=utf-8")
    if "starlette" in sys.modules:
        raise _starlette_exceptions()[0](decision, 429, "Too Many Requests", headers)
    raise RateLimitExceeded(decision)


def unavailable(error: RuntimeError, args: tuple[Any, ...]) -> Any:
    """Raises the framework's 503, or returns Django's; elsewhere `error`."""
    headers = unavailable_headers()
    if _flask_active():
        raise _flask_exceptions()[1](503, UNAVAILABLE_TEXT, headers) from error
    if _django_request(args):
        from django.http import HttpResponse

        return HttpResponse(UNAVAILABLE_TEXT, status=503, headers=headers, content_type="text/plain; charset=utf-8")
    if "starlette" in sys.modules:
        raise _starlette_exceptions()[1](503, "Service Unavailable", headers) from error
    raise error


def add_headers(result: object, headers: Mapping[str, str]) -> None:
    """Puts the headers on a view's response where the framework lets us:
    on a response object, or in Flask on whatever the view returned."""
    target = getattr(result, "headers", None)
    if target is not None and hasattr(target, "__setitem__"):
        for name, value in headers.items():
            target[name] = value
    elif _flask_active():
        import flask

        @flask.after_this_request
        def with_headers(response: Any) -> Any:
            response.headers.update(headers)
            return response


# The exceptions are made on first use, from the framework's own, so that
# the framework answers them; a denial's is a RateLimitExceeded as well, and
# comes first in the order of bases, so that a handler the application
# registers for it is found before the framework's own. Their fields are set
# directly: the two bases' constructors do not chain.
def _answering_exceptions(framework: str, answered: type[Any]) -> tuple[type[Any], type[Any]]:
    """The denial's and the failed check's exceptions on `answered`, the
    framework's exception that carries an answer (status, text, headers)."""

    def with_decision(self: Any, decision: Decision, status: int, text: str, headers: Mapping[str, str]) -> None:
        answered.__init__(self, status, text, headers)
        self.decision = decision

    exceeded = type(f"{framework}RateLimitExceeded", (RateLimitExceeded, answered), {"__init__": with_decision})
    failed = type(f"{framework}CheckFailed", (CheckFailed, answered), {"__init__": answered.__init__})
    return exceeded, failed


@functools.cache
def _flask_exceptions() -> tuple[type[Any], type[Any]]:
    from werkzeug.exceptions import HTTPException
    from werkzeug.wrappers import Response

    class Answered(HTTPException):
        def __init__(self, status: int, text: str, headers: Mapping[str, str]):
            Exception.__init__(self, text.strip())
            self.code, self.description = status, text.strip()
            self.response = Response(text, status, dict(headers), mimetype="text/plain")

    return _answering_exceptions("Flask", Answered)


@functools.cache
def _starlette_exceptions() -> tuple[type[Any], type[Any]]:
    from starlette.exceptions import HTTPException

    class Answered(HTTPException):
        def __init__(self, status: int, text: str, headers: Mapping[str, str]):
            Exception.__init__(self, text)
            self.status_code, self.detail, self.headers = status, text, dict(headers)

    return _answering_exceptions("Starlette", Answered)
