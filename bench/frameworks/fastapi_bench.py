"""A trivial FastAPI endpoint with no limiter, with vorn's middleware, or
with slowapi (VARIANT=none|vorn|peer), against the Redis at REDIS_URL. The
limit is never reached: what is measured is what a check costs."""

from __future__ import annotations

import os

import fastapi
from starlette.requests import Request
from starlette.responses import PlainTextResponse

VARIANT = os.environ.get("VARIANT", "none")
REDIS_URL = os.environ.get("REDIS_URL", "redis://127.0.0.1:6379/0")
RATE = 1_000_000  # an hour: never reached in a run

app = fastapi.FastAPI()

if VARIANT == "vorn":
    import vorn
    import vorn.asyncio
    from vorn.middleware.asgi import RateLimitMiddleware

    app.add_middleware(RateLimitMiddleware, limiter=vorn.asyncio.Limiter(vorn.asyncio.connect(REDIS_URL), "bench"),
                       limits=vorn.FixedWindow(RATE, 3600))

    @app.get("/")
    async def home() -> PlainTextResponse:
        return PlainTextResponse("ok")
elif VARIANT == "peer":
    from slowapi import Limiter
    from slowapi.util import get_remote_address

    limiter = Limiter(key_func=get_remote_address, storage_uri=REDIS_URL)
    app.state.limiter = limiter

    @app.get("/")
    @limiter.limit(f"{RATE}/hour")
    async def home(request: Request) -> PlainTextResponse:
        return PlainTextResponse("ok")
else:
    @app.get("/")
    async def home() -> PlainTextResponse:
        return PlainTextResponse("ok")
