"""Rate limits for Django, configured in settings.

    # settings.py
    VORN = {
        "URL": "redis://127.0.0.1:6379/0",
        "LIMITS": [vorn.GCRA(rate=10, period=1)],        # every request; or a function of the request
    }
    MIDDLEWARE = [..., "vorn.django.RateLimitMiddleware"]

    # views.py: per-view limits with the decorator, on the same limiter
    @rate_limited(vorn.django.limiter(), vorn.FixedWindow(5, 900), key=lambda request: request.POST["user"])
    def login(request): ...

The VORN setting's keys (all optional but the server's): URL (the forms
vorn.connect reads), NAMESPACE ("django"), FAIL_OPEN (False), LIMITS (none:
the middleware checks nothing), KEY (a function of the request; by default
REMOTE_ADDR), COST (a number, or a function of the request), HEADER_STYLE
("ratelimit"), EXEMPT_METHODS (["OPTIONS"]), EXEMPT_PATHS ([]),
EXEMPT_STATUSES ([]: a response of one of them, say 404, gives its hit back),
ENABLED (True). Functions may be given as dotted paths.

A denial answers 429 with the headers and Retry-After, a check that a
fail-closed limiter could not make 503 with Retry-After; allowed responses
carry the headers.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import Any

from django.conf import settings
from django.http import HttpRequest, HttpResponse, HttpResponseBase
from django.utils.module_loading import import_string

from vorn.connecting import connect
from vorn.limiter import Limiter, Limits
from vorn.middleware.answers import Exemptions, text_unavailable
from vorn.web import DENIED_TEXT

__all__ = ["RateLimitMiddleware", "limiter", "remote_address"]


def remote_address(request: HttpRequest) -> str | None:
    """The client's address as the server saw it; behind a proxy, give a KEY
    that reads the header your proxy sets."""
    address = request.META.get("REMOTE_ADDR")
    return str(address) if address else None


def _setting(name: str, default: Any) -> Any:
    value = getattr(settings, "VORN", {}).get(name, default)
    return import_string(value) if isinstance(value, str) and name in ("KEY", "COST", "LIMITS") else value


@functools.cache
def limiter() -> Limiter:
    """The process's limiter, made from the VORN setting on first use."""
    url = _setting("URL", None)
    if not url:
        raise RuntimeError("vorn.django: set VORN = {'URL': 'redis://...'} in the settings")
    return Limiter(connect(url), _setting("NAMESPACE", "django"), fail_open=bool(_setting("FAIL_OPEN", False)))


class RateLimitMiddleware:
    """Checks the VORN setting's LIMITS for KEY(request) on each request."""

    def __init__(self, get_response: Callable[[HttpRequest], HttpResponseBase]):
        self.get_response = get_response
        self.enabled = bool(_setting("ENABLED", True))
        self.limits: Limits | Callable[[HttpRequest], Limits] | None = _setting("LIMITS", None)
        self.key: Callable[[HttpRequest], str | None] = _setting("KEY", remote_address)
        self.cost: int | Callable[[HttpRequest], int] = _setting("COST", 1)
        self.header_style = _setting("HEADER_STYLE", "ratelimit")
        self.exemptions = Exemptions.of(_setting("EXEMPT_METHODS", ["OPTIONS"]), _setting("EXEMPT_PATHS", []),
                                        _setting("EXEMPT_STATUSES", []))

    def __call__(self, request: HttpRequest) -> HttpResponseBase:
        if (not self.enabled or self.limits is None
                or self.exemptions.exempt(request.method or "GET", request.path_info)):
            return self.get_response(request)
        identity = self.key(request)
        if identity is None:
            return self.get_response(request)
        limits: Limits = self.limits(request) if callable(self.limits) else self.limits
        cost = self.cost(request) if callable(self.cost) else self.cost
        try:
            decision = limiter().hit(identity, limits, cost)
        except RuntimeError as error:
            answer = text_unavailable(error, request)
            return HttpResponse(answer.body, status=answer.status, headers=answer.headers,
                                content_type=answer.content_type)
        headers = decision.headers(self.header_style or "ratelimit", limits=limits)
        if not decision.allowed:
            return HttpResponse(DENIED_TEXT, status=429, headers=headers, content_type="text/plain; charset=utf-8")
        response = self.get_response(request)
        if response.status_code in self.exemptions.statuses:
            try:
                limiter().refund(identity, limits, cost)
            except RuntimeError:
                pass  # a hit not given back only costs its owner one
        if self.header_style is not None:
            for name, value in headers.items():
                response[name] = value
        return response
