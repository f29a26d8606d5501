"""A decorator that checks limits before each call of a function, sync or
async: plain functions, Flask views, Django views (sync and async), FastAPI
and Starlette endpoints.

    @rate_limited(limiter, vorn.GCRA(5, 60), key=lambda request: request.META["REMOTE_ADDR"])
    def login(request): ...

`key`, `limits` and `cost` may each be a function of the call's arguments
(async ones too, for an async function): tiers and API keys read at each
call. A key of None leaves the call unlimited. A denied call does not run: it
returns `on_denied(decision)`, or else answers as its framework expects (see
vorn.web): a 429 in Flask, Django, FastAPI and Starlette, RateLimitExceeded
elsewhere. When the limiter fails closed and cannot check, the call answers
503 with Retry-After (`on_error(error)` when given), or raises elsewhere. An
allowed response gets the rate-limit headers where the framework lets it.

A sync function takes a vorn.Limiter; an async one either a
vorn.asyncio.Limiter or a vorn.Limiter (which blocks the loop for its round
trip).
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Awaitable, Callable, Coroutine
from typing import TYPE_CHECKING, Any, Generic, Never, ParamSpec, TypeVar, overload

from vorn import web
from vorn.decision import Decision, HeaderStyle
from vorn.limit import Limit
from vorn.limiter import Limiter, Limits

if TYPE_CHECKING:
    from vorn.asyncio import Limiter as AsyncLimiter

P = ParamSpec("P")
R = TypeVar("R")
D = TypeVar("D")


class RateLimited(Generic[P, D]):  # noqa: UP046 (Python 3.11 has no type parameter syntax)
    """The decorator that `rate_limited` makes: keeps the decorated
    function's signature, and adds `D`, what `on_denied` returns, to what it
    may return."""

    def __init__(self, limiter: Limiter | AsyncLimiter, limits: Limits | Callable[P, Limits | Awaitable[Limits]],
                 key: Callable[P, str | None | Awaitable[str | None]],
                 cost: int | Callable[P, int | Awaitable[int]], on_denied: Callable[[Decision], D] | None,
                 on_error: Callable[[RuntimeError], D] | None, header_style: HeaderStyle | None):
        self._limiter = limiter
        # An iterator would be spent by the first call.
        self._limits = limits if callable(limits) or isinstance(limits, Limit) else tuple(limits)
        self._key = key
        self._cost = cost
        self._on_denied = on_denied
        self._on_error = on_error
        self._header_style = header_style

    @overload
    def __call__(self, function: Callable[P, Coroutine[Any, Any, R]]) -> Callable[P, Coroutine[Any, Any, R | D]]: ...

    @overload
    def __call__(self, function: Callable[P, R]) -> Callable[P, R | D]: ...

    def __call__(self, function: Callable[P, Any]) -> Callable[P, Any]:
        if inspect.iscoroutinefunction(function):
            return self._wrap_async(function)
        if not isinstance(self._limiter, Limiter):
            raise TypeError(f"{function.__qualname__} is not async: give it a vorn.Limiter, not {self._limiter!r}")
        return self._wrap_sync(function)

    def _wrap_sync(self, function: Callable[P, Any]) -> Callable[P, Any]:
        limiter = self._limiter
        assert isinstance(limiter, Limiter)

        @functools.wraps(function)
        def limited(*args: P.args, **kwargs: P.kwargs) -> Any:
            identity = self._key(*args, **kwargs)
            if identity is None:
                return function(*args, **kwargs)
            assert isinstance(identity, str), "a sync function's key returns the identity, not an awaitable"
            limits: Limits = _called(self._limits, args, kwargs)
            try:
                decision = limiter.hit(identity, limits, _called(self._cost, args, kwargs))
            except RuntimeError as error:
                return self._unavailable(error, args)
            if not decision.allowed:
                return self._deny(decision, limits, args)
            result = function(*args, **kwargs)
            self._add_headers(result, decision, limits)
            return result

        return limited

    def _wrap_async(self, function: Callable[P, Any]) -> Callable[P, Any]:
        @functools.wraps(function)
        async def limited(*args: P.args, **kwargs: P.kwargs) -> Any:
            identity = await _value(self._key, args, kwargs)
            if identity is None:
                return await function(*args, **kwargs)
            limits: Limits = await _value(self._limits, args, kwargs)
            cost: int = await _value(self._cost, args, kwargs)
            try:
                decision = self._limiter.hit(identity, limits, cost)
                if inspect.isawaitable(decision):
                    decision = await decision
            except RuntimeError as error:
                return self._unavailable(error, args)
            if not decision.allowed:
                return self._deny(decision, limits, args)
            result = await function(*args, **kwargs)
            self._add_headers(result, decision, limits)
            return result

        return limited

    def _deny(self, decision: Decision, limits: Limits, args: tuple[Any, ...]) -> Any:
        if self._on_denied is not None:
            return self._on_denied(decision)
        return web.deny(decision, decision.headers(self._header_style or "ratelimit", limits=limits), args)

    def _unavailable(self, error: RuntimeError, args: tuple[Any, ...]) -> Any:
        if self._on_error is not None:
            return self._on_error(error)
        return web.unavailable(error, args)

    def _add_headers(self, result: object, decision: Decision, limits: Limits) -> None:
        if self._header_style is not None:
            headers = decision.headers(self._header_style, limits=limits)
            if headers:
                web.add_headers(result, headers)


def _called(given: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    return given(*args, **kwargs) if callable(given) else given


async def _value(given: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    if not callable(given):
        return given
    value = given(*args, **kwargs)
    return await value if inspect.isawaitable(value) else value


@overload
def rate_limited(limiter: Limiter | AsyncLimiter, limits: Limits | Callable[P, Limits | Awaitable[Limits]], *,
                 key: Callable[P, str | None | Awaitable[str | None]],
                 cost: int | Callable[P, int | Awaitable[int]] = 1, on_denied: None = None, on_error: None = None,
                 header_style: HeaderStyle | None = "ratelimit") -> RateLimited[P, Never]: ...


@overload
def rate_limited(limiter: Limiter | AsyncLimiter, limits: Limits | Callable[P, Limits | Awaitable[Limits]], *,
                 key: Callable[P, str | None | Awaitable[str | None]],
                 cost: int | Callable[P, int | Awaitable[int]] = 1, on_denied: Callable[[Decision], D] | None = None,
                 on_error: Callable[[RuntimeError], D] | None = None,
                 header_style: HeaderStyle | None = "ratelimit") -> RateLimited[P, D]: ...


def rate_limited(limiter: Limiter | AsyncLimiter, limits: Limits | Callable[P, Limits | Awaitable[Limits]], *,
                 key: Callable[P, str | None | Awaitable[str | None]],
                 cost: int | Callable[P, int | Awaitable[int]] = 1, on_denied: Callable[[Decision], D] | None = None,
                 on_error: Callable[[RuntimeError], D] | None = None,
                 header_style: HeaderStyle | None = "ratelimit") -> RateLimited[P, Any]:
    """Checks `limits` for `key(*args, **kwargs)` before each call of the
    decorated function (see the module's documentation). `limiter` is a
    vorn.Limiter or a vorn.asyncio.Limiter; `header_style` None sends no
    headers on allowed responses."""
    return RateLimited(limiter, limits, key, cost, on_denied, on_error, header_style)
