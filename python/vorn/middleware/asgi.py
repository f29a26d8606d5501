"""An ASGI middleware (Starlette, FastAPI or any ASGI application) that
checks each HTTP request, and each WebSocket at its handshake, before the
application sees it.

    app.add_middleware(RateLimitMiddleware, limiter=limiter, limits=vorn.GCRA(10, 1))

`limiter` is a vorn.asyncio.Limiter. `limits`, `key` and `cost` may each be
a function of the ASGI scope, sync or async, so that tiers and API keys are
read per request. A denial is answered 429 with the rate-limit headers and
Retry-After (`denied(decision, scope)` answers otherwise), an allowed
response carries the headers. When a fail-closed limiter cannot check, the
request is answered 503 with Retry-After (`unavailable(error, scope)` answers
otherwise): the server never sees the error, and the client keeps its
connection. A denied WebSocket is refused at the handshake (with a 429 where
the server can send one, else closed with `websocket_close_code`);
`message_limits` also limits the messages of an open WebSocket, closing it
when they are spent. Lifespan events pass through.
"""

from __future__ import annotations

import inspect
from collections.abc import Awaitable, Callable, Iterable, MutableMapping
from typing import Any

from vorn.asyncio import Limiter
from vorn.decision import Decision, HeaderStyle
from vorn.limit import Limit
from vorn.limiter import Limits
from vorn.middleware.answers import Answer, Exemptions, text_denied, text_unavailable

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]
# What an answer hook may return, or an awaitable of it.
Answering = Answer | ASGIApp
DeniedHook = Callable[[Decision, Scope], Answering | Awaitable[Answering]]
UnavailableHook = Callable[[RuntimeError, Scope], Answering | Awaitable[Answering]]

# RFC 6455's "policy violation": the close code of a refused or flooding WebSocket.
POLICY_VIOLATION = 1008


def client_address(scope: Scope) -> str | None:
    """The address the request came from, as the server saw it. Behind a
    proxy, give a key function that reads the header your proxy sets."""
    client = scope.get("client")
    return str(client[0]) if client else None


class RateLimitMiddleware:
    """Checks `limits` for the identity `key(scope)` on each HTTP request and
    WebSocket handshake; a request whose key is None is not limited. `cost`
    is a request's cost (1 by default); `header_style` the headers sent (see
    vorn.decision.HeaderStyle). Requests of `exempt_methods` (OPTIONS, the
    CORS preflights, by default) and `exempt_paths` (a path, or a prefix
    ending in "/") are not checked; a response with a status in
    `exempt_statuses` (say 404) gives its hit back."""

    def __init__(self, app: ASGIApp, limiter: Limiter, limits: Limits | Callable[[Scope], Any], *,
                 key: Callable[[Scope], str | None | Awaitable[str | None]] = client_address,
                 cost: int | Callable[[Scope], int | Awaitable[int]] | None = None,
                 header_style: HeaderStyle = "ratelimit", denied: DeniedHook = text_denied,
                 unavailable: UnavailableHook = text_unavailable,
                 exempt_methods: Iterable[str] = ("OPTIONS",), exempt_paths: Iterable[str] = (),
                 exempt_statuses: Iterable[int] = (), message_limits: Limits | None = None,
                 websocket_close_code: int = POLICY_VIOLATION, denied_body: bytes | None = None):
        self._app = app
        self._limiter = limiter
        self._limits = limits if callable(limits) or isinstance(limits, Limit) else tuple(limits)
        self._key = key
        self._cost = 1 if cost is None else cost
        self._header_style: HeaderStyle = header_style
        self._denied = denied if denied_body is None else (lambda decision, scope: Answer(429, body=denied_body))
        self._unavailable = unavailable
        self._exemptions = Exemptions.of(exempt_methods, exempt_paths, exempt_statuses)
        self._message_limits = (message_limits if message_limits is None or isinstance(message_limits, Limit)
                                else tuple(message_limits))
        self._close_code = websocket_close_code

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        kind = scope["type"]
        if kind not in ("http", "websocket") or self._exemptions.exempt(scope.get("method", "GET"), scope["path"]):
            await self._app(scope, receive, send)
            return
        identity = await value_for(self._key, scope)
        if identity is None:
            await self._app(scope, receive, send)
            return
        limits = await value_for(self._limits, scope)
        cost = await value_for(self._cost, scope)
        try:
            decision = await self._limiter.hit(identity, limits, cost)
        except RuntimeError as error:
            if kind == "websocket":
                await self._refuse(scope, send, await _of_answer(self._unavailable(error, scope)), [])
            else:
                await _send_answer(await _of_answer(self._unavailable(error, scope)), [], scope, receive, send)
            return
        headers = [(name.lower().encode("latin-1"), value.encode("latin-1"))
                   for name, value in decision.headers(self._header_style, limits=limits).items()]
        if not decision.allowed:
            answer = await _of_answer(self._denied(decision, scope))
            if kind == "websocket":
                await self._refuse(scope, send, answer, headers)
            else:
                await _send_answer(answer, headers, scope, receive, send)
            return
        if kind == "websocket":
            await self._app(scope, self._limit_messages(identity, receive, send), send)
            return
        status = 0

        async def send_with_headers(message: Message) -> None:
            nonlocal status
            if message["type"] == "http.response.start":
                status = message["status"]
                if headers:
                    message = {**message, "headers": _with_headers(message.get("headers", []), headers)}
            await send(message)

        try:
            await self._app(scope, receive, send_with_headers)
        finally:
            if status in self._exemptions.statuses:
                await self._give_back(identity, limits, cost)

    async def _give_back(self, identity: str, limits: Limits, cost: int) -> None:
        try:
            await self._limiter.refund(identity, limits, cost)
        except RuntimeError:
            pass  # the response is sent; a hit not given back only costs its owner one

    async def _refuse(self, scope: Scope, send: Send, answer: Answering, headers: list[tuple[bytes, bytes]]) -> None:
        """Refuses a WebSocket before it is accepted: with the HTTP answer
        where the server takes one, else by closing it."""
        if isinstance(answer, Answer) and "websocket.http.response" in scope.get("extensions", {}):
            await send({"type": "websocket.http.response.start", "status": answer.status,
                        "headers": [*_encoded(answer.header_list()), *headers]})
            await send({"type": "websocket.http.response.body", "body": answer.body})
        else:
            await send({"type": "websocket.close", "code": self._close_code})

    def _limit_messages(self, identity: str, receive: Receive, send: Send) -> Receive:
        limits = self._message_limits
        if limits is None:
            return receive
        close_code = self._close_code

        async def limited_receive() -> Message:
            message = await receive()
            if message["type"] == "websocket.receive":
                try:
                    allowed = (await self._limiter.hit(f"{identity}:messages", limits)).allowed
                except RuntimeError:
                    allowed = False
                if not allowed:
                    await send({"type": "websocket.close", "code": close_code})
                    return {"type": "websocket.disconnect", "code": close_code}
            return message

        return limited_receive


async def value_for(given: Any, request: Any) -> Any:
    """A setting that may depend on the request: `given` itself, or what it
    returns for the request (awaited when it returns an awaitable)."""
    if not callable(given):
        return given
    value = given(request)
    return await value if inspect.isawaitable(value) else value


async def _of_answer(answer: Any) -> Answering:
    return await answer if inspect.isawaitable(answer) else answer  # type: ignore[no-any-return]


def _encoded(headers: Iterable[tuple[str, str]]) -> list[tuple[bytes, bytes]]:
    return [(name.lower().encode("latin-1"), value.encode("latin-1")) for name, value in headers]


async def _send_answer(answer: Answering, headers: list[tuple[bytes, bytes]], scope: Scope, receive: Receive,
                       send: Send) -> None:
    if isinstance(answer, Answer):
        given = {name.lower() for name, _ in answer.header_list()}
        await send({"type": "http.response.start", "status": answer.status,
                    "headers": [*_encoded(answer.header_list()),
                                *(header for header in headers if header[0].decode() not in given)]})
        await send({"type": "http.response.body", "body": answer.body})
        return

    async def send_with_headers(message: Message) -> None:
        if message["type"] == "http.response.start" and headers:
            message = {**message, "headers": _with_headers(message.get("headers", []), headers)}
        await send(message)

    await answer(scope, receive, send_with_headers)


def _with_headers(given: Iterable[tuple[bytes, bytes]], ours: list[tuple[bytes, bytes]]) -> list[tuple[bytes, bytes]]:
    """The response's headers with the middleware's: its figures replace any
    that a view's decorator set, so that a response carries one set."""
    names = {name for name, _ in ours}
    return [*(header for header in given if bytes(header[0]).lower() not in names), *ours]
