"""The ASGI middleware in front of real Starlette and FastAPI applications,
driven end to end through httpx."""

from __future__ import annotations

import asyncio

import fastapi
import httpx
import pytest
from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.responses import JSONResponse, PlainTextResponse
from starlette.routing import Route, WebSocketRoute
from starlette.testclient import TestClient, WebSocketDenialResponse
from starlette.websockets import WebSocketDisconnect

import vorn
import vorn.asyncio
from vorn.middleware.answers import json_denied, json_unavailable
from vorn.middleware.asgi import RateLimitMiddleware

TWO_AN_HOUR = vorn.GCRA(rate=2, period=3600)


def starlette_app(limiter, **options):
    async def hello(request):
        return PlainTextResponse("hello", headers={"X-App": "yes"})

    return Starlette(routes=[Route("/", hello)],
                     middleware=[Middleware(RateLimitMiddleware, limiter=limiter, limits=TWO_AN_HOUR, **options)])


def fastapi_app(limiter, **options):
    app = fastapi.FastAPI()

    @app.get("/")
    async def hello() -> PlainTextResponse:
        return PlainTextResponse("hello", headers={"X-App": "yes"})

    app.add_middleware(RateLimitMiddleware, limiter=limiter, limits=TWO_AN_HOUR, **options)
    return app


APPS = {"starlette": starlette_app, "fastapi": fastapi_app}


async def requests(app, count, client=("10.1.2.3", 5000), headers=None):
    transport = httpx.ASGITransport(app=app, client=client)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as http:
        return [await http.get("/", headers=headers) for _ in range(count)]


@pytest.mark.parametrize("framework", APPS)
def test_allowed_requests_carry_the_headers_and_a_denial_is_a_429(redis, framework):
    async def main():
        async with vorn.asyncio.Client("127.0.0.1", redis.port) as client:
            app = APPS[framework](vorn.asyncio.Limiter(client, framework))
            return await requests(app, 3), await requests(app, 1, client=("10.9.9.9", 5000))

    (first, second, denied), (other,) = asyncio.run(main())
    for response, remaining in [(first, "1"), (second, "0")]:
        assert (response.status_code, response.text, response.headers["x-app"]) == (200, "hello", "yes")
        assert response.headers["ratelimit-limit"] == "2"
        assert response.headers["ratelimit-remaining"] == remaining
    assert denied.status_code == 429
    assert denied.text == "Too Many Requests\n"
    assert "x-app" not in denied.headers
    assert denied.headers["ratelimit-remaining"] == "0"
    assert 1700 < int(denied.headers["retry-after"]) <= 1800
    # Another address has its own allowance.
    assert other.status_code == 200


def test_a_key_function_a_cost_and_a_header_style_choose_what_is_counted_and_said(redis):
    async def main():
        async with vorn.asyncio.Client("127.0.0.1", redis.port) as client:
            app = starlette_app(vorn.asyncio.Limiter(client, "keys"),
                                key=lambda scope: dict(scope["headers"]).get(b"x-api-key", b"").decode() or None,
                                cost=lambda scope: 2, header_style="x-ratelimit")
            return (await requests(app, 2, headers={"X-API-Key": "k1"}),
                    await requests(app, 3))

    keyed, anonymous = asyncio.run(main())
    assert [response.status_code for response in keyed] == [200, 429]
    assert keyed[0].headers["x-ratelimit-remaining"] == "0"
    assert [response.status_code for response in anonymous] == [200, 200, 200]
    assert "ratelimit-limit" not in anonymous[0].headers


@pytest.mark.parametrize("framework", APPS)
def test_without_the_server_the_limiters_policy_decides(restartable_redis, framework):
    restartable_redis.stop()

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", restartable_redis.port, retry_attempts=1) as client:
            (opened,) = await requests(APPS[framework](vorn.asyncio.Limiter(client, fail_open=True)), 1)
            # Fail-closed: an answer, never the error, which would cost the client its connection.
            (closed,) = await requests(APPS[framework](vorn.asyncio.Limiter(client)), 1)
            (custom,) = await requests(APPS[framework](
                vorn.asyncio.Limiter(client), unavailable=json_unavailable), 1)
            return opened, closed, custom

    opened, closed, custom = asyncio.run(main())
    assert (opened.status_code, opened.text) == (200, "hello")
    assert "ratelimit-limit" not in opened.headers
    assert (closed.status_code, closed.text, closed.headers["retry-after"]) == (503, "Service Unavailable\n", "1")
    assert (custom.status_code, custom.json()) == (503, {"error": "rate limit unavailable", "retry_after": 1})


def tiered_app(limiter, **options):
    async def hello(request):
        return PlainTextResponse("hello")

    async def tier(scope):
        await asyncio.sleep(0)  # an async lookup, as a real app's would be
        return vorn.FixedWindow(3 if scope["path"].startswith("/pro") else 1, 60)

    def api_key(scope):
        return dict(scope["headers"]).get(b"x-api-key", b"").decode() or None

    return Starlette(routes=[Route("/", hello), Route("/pro", hello), Route("/health", hello)],
                     middleware=[Middleware(RateLimitMiddleware, limiter=limiter, limits=tier, key=api_key,
                                            exempt_paths=["/health"], exempt_statuses=[404], **options)])


def test_limits_by_request_and_what_is_never_counted(redis):
    async def main():
        async with vorn.asyncio.Client("127.0.0.1", redis.port) as client:
            app = tiered_app(vorn.asyncio.Limiter(client, "tiers"), denied=json_denied)
            transport = httpx.ASGITransport(app=app)
            async with httpx.AsyncClient(transport=transport, base_url="http://test") as http:
                key = {"X-API-Key": "k"}
                sent = [("OPTIONS", "/"), ("GET", "/missing"), ("GET", "/missing"), ("GET", "/health"),
                        ("GET", "/"), ("GET", "/"), ("GET", "/pro"), ("GET", "/pro"), ("GET", "/pro"),
                        ("GET", "/pro")]
                return [await http.request(method, path, headers=key) for method, path in sent]

    responses = asyncio.run(main())
    statuses = [response.status_code for response in responses]
    # A preflight, two 404s (given back) and an exempt path cost nothing: the
    # first "/" takes the one hit of its limit, the "/pro" tier has three.
    assert statuses == [405, 404, 404, 200, 200, 429, 200, 200, 200, 429]
    assert responses[5].json() == {"error": "rate limit exceeded",
                                   "retry_after": int(responses[5].headers["retry-after"])}
    assert responses[5].headers["content-type"] == "application/json"
    assert "ratelimit-limit" not in responses[0].headers and "ratelimit-limit" not in responses[3].headers


def test_a_denial_may_be_any_asgi_response(redis):
    async def denied(decision, scope):
        return JSONResponse({"path": scope["path"], "wait": decision.retry_after}, status_code=429)

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", redis.port) as client:
            return await requests(starlette_app(vorn.asyncio.Limiter(client, "custom"), denied=denied), 3)

    *_, third = asyncio.run(main())
    assert third.status_code == 429 and third.json()["path"] == "/" and 0 < third.json()["wait"] <= 1800
    assert third.headers["ratelimit-remaining"] == "0" and "retry-after" in third.headers


def websocket_app(limiter):
    async def echo(websocket):
        await websocket.accept()
        try:
            while True:
                await websocket.send_text(await websocket.receive_text())
        except WebSocketDisconnect:
            pass

    return Starlette(routes=[WebSocketRoute("/ws", echo)],
                     middleware=[Middleware(RateLimitMiddleware, limiter=limiter, limits=vorn.FixedWindow(2, 60),
                                            message_limits=vorn.FixedWindow(3, 60))])


def test_websockets_are_limited_at_the_handshake_and_per_message(redis):
    client = vorn.asyncio.Client("127.0.0.1", redis.port)
    app = websocket_app(vorn.asyncio.Limiter(client, "ws"))
    with TestClient(app) as http:
        with http.websocket_connect("/ws") as socket:
            echoes = []
            for n in range(3):
                socket.send_text(str(n))
                echoes.append(socket.receive_text())
            socket.send_text("one too many")
            with pytest.raises(WebSocketDisconnect) as closed:
                socket.receive_text()
        assert echoes == ["0", "1", "2"] and closed.value.code == 1008
        with http.websocket_connect("/ws"):
            pass
        with pytest.raises(WebSocketDenialResponse) as refused:
            with http.websocket_connect("/ws"):
                pass
    asyncio.run(client.close())
    assert refused.value.status_code == 429 and refused.value.headers["ratelimit-remaining"] == "0"
