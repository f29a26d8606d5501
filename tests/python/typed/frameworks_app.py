"""A small application typed strictly that uses every integration: mypy
--strict must accept it, and its assert_type lines pin what each decorated
view returns."""

from __future__ import annotations

from typing import assert_type

import fastapi
import flask
from starlette.responses import JSONResponse

import vorn
import vorn.asyncio
import vorn.fastapi
import vorn.flask
from vorn.decision import Decision
from vorn.decorator import rate_limited
from vorn.middleware.answers import json_denied, json_unavailable
from vorn.middleware.asgi import RateLimitMiddleware, Scope
from vorn.middleware.wsgi import RateLimitMiddleware as WsgiRateLimitMiddleware

client = vorn.Client("127.0.0.1", 6390)
limiter = vorn.Limiter(client, "typed")
async_limiter = vorn.asyncio.Limiter(vorn.asyncio.Client("127.0.0.1", 6390), "typed")
PER_MINUTE = vorn.FixedWindow(10, 60)


def tier_limits(user: str, amount: int) -> list[vorn.Limit]:
    return [PER_MINUTE] if user.startswith("pro-") else [vorn.FixedWindow(2, 60)]


@rate_limited(limiter, tier_limits, key=lambda user, amount: user, cost=lambda user, amount: amount)
def pay(user: str, amount: int) -> bool:
    return True


@rate_limited(limiter, PER_MINUTE, key=lambda user: user)
async def fetch(user: str) -> bytes:
    return b""


def denied_json(decision: Decision) -> JSONResponse:
    return JSONResponse({"retry_after": decision.retry_after}, status_code=429)


app = fastapi.FastAPI()
per_route = vorn.fastapi.RateLimit(async_limiter, PER_MINUTE, key=lambda request: request.headers.get("x-key"))


@app.get("/items/{name}", dependencies=[fastapi.Depends(per_route)])
@rate_limited(async_limiter, PER_MINUTE, key=lambda name: name, on_denied=denied_json)
async def item(name: str) -> dict[str, str]:
    return {"name": name}


flask_app = flask.Flask(__name__)


@flask_app.get("/")
@rate_limited(limiter, PER_MINUTE, key=lambda: flask.request.remote_addr)
def index() -> str:
    return "hello"


def scope_tier(scope: Scope) -> vorn.Limit:
    return PER_MINUTE if scope["path"].startswith("/pro") else vorn.FixedWindow(2, 60)


async def api_key(scope: Scope) -> str | None:
    return dict(scope["headers"]).get(b"x-api-key", b"").decode() or None


app.add_middleware(RateLimitMiddleware, limiter=async_limiter, limits=scope_tier, key=api_key,
                   denied=json_denied, unavailable=json_unavailable, message_limits=PER_MINUTE)
flask_app.wsgi_app = WsgiRateLimitMiddleware(flask_app.wsgi_app, limiter, PER_MINUTE,  # type: ignore[method-assign]
                                             exempt_statuses=[404])
extension = vorn.flask.RateLimits(flask_app, limiter=limiter)


@flask_app.get("/other")
@extension.limit(PER_MINUTE, key=lambda: "everyone")
def other() -> str:
    return "other"


def uses() -> None:
    assert_type(index(), str)
    assert_type(other(), str)
    assert_type(pay("ann", 2), bool)


async def async_uses() -> None:
    assert_type(await item("a"), dict[str, str] | JSONResponse)
    assert_type(await fetch("ann"), bytes)
