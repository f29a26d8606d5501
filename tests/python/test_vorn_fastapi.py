"""Per-route limits in FastAPI with the dependency: limits, key and cost read
from the request, the headers on allowed responses, the 429 and its
customisation, and the 503 of a fail-closed limiter without its server."""

from __future__ import annotations

import asyncio

import fastapi
import httpx
from starlette.requests import Request
from starlette.responses import JSONResponse

import vorn
import vorn.asyncio
import vorn.fastapi

TIERS = {"pro": vorn.FixedWindow(4, 60, name="pro"), "free": vorn.FixedWindow(2, 60, name="free")}


async def tier(request: Request) -> vorn.Limit:
    await asyncio.sleep(0)  # an async lookup, as a real app's would be
    return TIERS["pro" if request.headers.get("x-api-key", "").startswith("pro-") else "free"]


def make_app(limiter, **options):
    app = fastapi.FastAPI()
    per_key = vorn.fastapi.RateLimit(limiter, tier, key=lambda request: request.headers.get("x-api-key"),
                                     cost=lambda request: int(request.query_params.get("cost", 1)), **options)

    @app.get("/items", dependencies=[fastapi.Depends(per_key)])
    async def items() -> dict[str, int]:
        return {"items": 3}

    @app.get("/free")
    async def free() -> dict[str, int]:
        return {"items": 0}

    return app


async def get_all(app, requests):
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as http:
        return [await http.get(path, headers=headers) for path, headers in requests]


def run_app(port, requests, handler=None, **client_options):
    async def main():
        async with vorn.asyncio.Client("127.0.0.1", port, **client_options) as client:
            app = make_app(vorn.asyncio.Limiter(client, "fastapi-dependency"))
            if handler is not None:
                app.add_exception_handler(*handler)
            return await get_all(app, requests)

    return asyncio.run(main())


def test_a_route_limit_follows_the_tier_and_cost_read_from_the_request(redis):
    pro, free = {"X-API-Key": "pro-ann"}, {"X-API-Key": "free-bo"}
    responses = run_app(redis.port, [("/items", pro)] * 5 + [("/items", free)] * 3 + [("/items?cost=2", {
        "X-API-Key": "pro-cy"})] * 3 + [("/items", {})] * 3 + [("/free", pro)])
    statuses = [response.status_code for response in responses]
    assert statuses == [200] * 4 + [429] + [200, 200, 429] + [200, 200, 429] + [200] * 3 + [200]
    first = responses[0]
    assert first.json() == {"items": 3}
    assert (first.headers["ratelimit-limit"], first.headers["ratelimit-remaining"]) == ("4", "3")
    denied = responses[4]
    assert denied.json() == {"detail": "Too Many Requests"}
    assert denied.headers["ratelimit-remaining"] == "0" and 0 < int(denied.headers["retry-after"]) <= 60
    # Unkeyed requests and other routes are not limited and carry no headers.
    assert "ratelimit-limit" not in responses[-1].headers and "ratelimit-limit" not in responses[-2].headers


def test_an_exception_handler_answers_denials_its_own_way(redis):
    async def handler(request: Request, denied: vorn.RateLimitExceeded) -> JSONResponse:
        return JSONResponse({"wait": denied.decision.retry_after, "path": request.url.path}, status_code=429)

    responses = run_app(redis.port, [("/items", {"X-API-Key": "free-di"})] * 3,
                        handler=(vorn.RateLimitExceeded, handler))
    assert [response.status_code for response in responses] == [200, 200, 429]
    assert responses[2].json()["path"] == "/items" and 0 < responses[2].json()["wait"] <= 60


def test_a_fail_closed_check_without_the_server_answers_503(restartable_redis):
    restartable_redis.stop()
    responses = run_app(restartable_redis.port, [("/items", {"X-API-Key": "pro-ed"})] * 2, retry_attempts=1)
    assert [(response.status_code, response.headers["retry-after"]) for response in responses] == [(503, "1")] * 2
    assert responses[0].json() == {"detail": "Service Unavailable"}
