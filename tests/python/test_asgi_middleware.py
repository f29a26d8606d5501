"""The ASGI middleware in front of real Starlette and FastAPI applications,
driven end to end through httpx."""

from __future__ import annotations

import asyncio

import fastapi
import httpx
import pytest
from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.responses import PlainTextResponse
from starlette.routing import Route

import vorn
import vorn.asyncio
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
            opened = await requests(APPS[framework](vorn.asyncio.Limiter(client, fail_open=True)), 1)
            with pytest.raises(vorn.UnreachableError):
                await requests(APPS[framework](vorn.asyncio.Limiter(client)), 1)
            return opened

    (response,) = asyncio.run(main())
    assert (response.status_code, response.text) == (200, "hello")
    assert "ratelimit-limit" not in response.headers
