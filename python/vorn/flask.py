"""Rate limits for Flask, as an extension configured from the app's config.

    limits = vorn.flask.RateLimits()

    def create_app():
        app = flask.Flask(__name__)
        app.config["VORN_URL"] = "redis://127.0.0.1:6379/0"
        app.config["VORN_DEFAULT_LIMITS"] = [vorn.GCRA(rate=10, period=1)]
        limits.init_app(app)
        return app

    @bp.post("/login")
    @limits.limit(vorn.FixedWindow(5, 900), key=lambda: flask.request.form["user"])
    def login(): ...

Config keys (all optional but the server's):

- VORN_URL: the Redis server, in the forms vorn.connect reads (or give the
  extension a `limiter`).
- VORN_NAMESPACE ("flask"), VORN_FAIL_OPEN (False): the limiter's.
- VORN_DEFAULT_LIMITS: limits every request of the app is checked against
  (a list, or a function of nothing that reads flask.request); none by default.
- VORN_HEADER_STYLE ("ratelimit"): see vorn.decision.HeaderStyle; None sends none.
- VORN_EXEMPT_METHODS (["OPTIONS"]), VORN_EXEMPT_PATHS ([]): never checked
  by the default limits.
- VORN_ENABLED (True): False checks nothing (tests, maintenance).

`key` (by default the client's address) and `cost` are functions of nothing
that read flask.request; `limits` may be one too. A denial answers 429 with
the headers, a check that a fail-closed limiter could not make 503 with
Retry-After; register an error handler for vorn.RateLimitExceeded or
vorn.web.CheckFailed to answer otherwise. Allowed responses carry the headers.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import Any, ParamSpec, TypeVar

import flask

from vorn import web
from vorn.connecting import connect
from vorn.decision import Decision
from vorn.limit import Limit
from vorn.limiter import Limiter, Limits
from vorn.middleware.answers import Exemptions

P = ParamSpec("P")
R = TypeVar("R")

__all__ = ["RateLimits", "remote_address"]


def remote_address() -> str | None:
    """The client's address as the server saw it; behind a proxy, give a key
    that reads the header your proxy sets (or use werkzeug's ProxyFix)."""
    return flask.request.remote_addr


class _AppState:
    """What the extension keeps for one app."""

    def __init__(self, app: flask.Flask, limiter: Limiter | None):
        config = app.config
        self.enabled = bool(config.get("VORN_ENABLED", True))
        if limiter is None and self.enabled:
            url = config.get("VORN_URL")
            if not url:
                raise RuntimeError("vorn.flask: set VORN_URL in the app's config, or give the extension a limiter")
            limiter = Limiter(connect(url), config.get("VORN_NAMESPACE", "flask"),
                              fail_open=bool(config.get("VORN_FAIL_OPEN", False)))
        self.limiter = limiter
        self.default_limits = config.get("VORN_DEFAULT_LIMITS")
        self.header_style = config.get("VORN_HEADER_STYLE", "ratelimit")
        self.exemptions = Exemptions.of(config.get("VORN_EXEMPT_METHODS", ["OPTIONS"]),
                                        config.get("VORN_EXEMPT_PATHS", []), ())


class RateLimits:
    """The extension: `init_app(app)` (or `RateLimits(app)`) for each app,
    `limit(...)` for per-view limits. `limiter` replaces the one VORN_URL
    would make (for every app)."""

    def __init__(self, app: flask.Flask | None = None, *, limiter: Limiter | None = None,
                 key: Callable[[], str | None] = remote_address):
        self._limiter = limiter
        self._key = key
        if app is not None:
            self.init_app(app)

    def init_app(self, app: flask.Flask) -> None:
        app.extensions["vorn"] = _AppState(app, self._limiter)
        app.before_request(self._check_defaults)
        app.after_request(self._add_headers)

    @property
    def limiter(self) -> Limiter:
        """The current app's limiter."""
        limiter = _state().limiter
        if limiter is None:
            raise RuntimeError("vorn.flask: rate limiting is disabled (VORN_ENABLED)")
        return limiter

    def limit(self, limits: Limits | Callable[[], Limits], *, key: Callable[[], str | None] | None = None,
              cost: int | Callable[[], int] = 1) -> Callable[[Callable[P, R]], Callable[P, R]]:
        """A decorator of views: checks `limits` for `key()` before each call."""
        checked = limits if callable(limits) or isinstance(limits, Limit) else tuple(limits)

        def decorate(view: Callable[P, R]) -> Callable[P, R]:
            @functools.wraps(view)
            def limited(*args: P.args, **kwargs: P.kwargs) -> R:
                self._check(checked, key or self._key, cost)
                return view(*args, **kwargs)

            return limited

        return decorate

    def _check_defaults(self) -> None:
        state = _state()
        if state.default_limits is None or state.exemptions.exempt(flask.request.method, flask.request.path):
            return
        self._check(state.default_limits, self._key, 1)

    def _check(self, limits: Any, key: Callable[[], str | None], cost: int | Callable[[], int]) -> None:
        state = _state()
        if not state.enabled or state.limiter is None:
            return
        identity = key()
        if identity is None:
            return
        checked: Limits = limits() if callable(limits) else limits
        try:
            decision = state.limiter.hit(identity, checked, cost() if callable(cost) else cost)
        except RuntimeError as error:
            web.unavailable(error, ())
            raise
        headers = decision.headers(state.header_style or "ratelimit", limits=checked)
        if not decision.allowed:
            web.deny(decision, headers, ())
        flask.g.vorn_decision = decision
        flask.g.vorn_headers = headers

    @staticmethod
    def _add_headers(response: flask.Response) -> flask.Response:
        headers = flask.g.get("vorn_headers")
        if headers and _state().header_style is not None:
            response.headers.update(headers)
        return response


def _state() -> _AppState:
    state: _AppState = flask.current_app.extensions["vorn"]
    return state


def decision() -> Decision | None:
    """The decision of the current request's last check, if any."""
    found: Decision | None = flask.g.get("vorn_decision")
    return found
