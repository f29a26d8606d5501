"""Rate limits in FastAPI (the same middleware serves Starlette): an
app-wide limit per API key whose size depends on the key's tier, a per-route
limit as a dependency, the decorator on a sync and an async endpoint, and a
WebSocket whose connections and messages are limited.

    VORN_URL=redis://127.0.0.1:6379/0 uvicorn --workers 4 fastapi_app:app
    python examples/fastapi_app.py      # under uvicorn, on a private redis-server, a few requests

The clients are made at import, once per process: the asyncio client opens
its connections on the loop that first uses it (each worker's, each test's).
"""

from __future__ import annotations

import os
import sys

import fastapi
from starlette.requests import Request
from starlette.websockets import WebSocket, WebSocketDisconnect

import vorn
import vorn.asyncio
import vorn.fastapi
from vorn.decorator import rate_limited
from vorn.middleware.answers import json_denied, json_unavailable
from vorn.middleware.asgi import RateLimitMiddleware, Scope

if __name__ == "__main__":
    # Run as a script: serve this very file under a real server on a private
    # redis-server, and try it (the app itself is made on import, below).
    from serving import try_out

    try_out("uvicorn", "fastapi_app:app")
    sys.exit()


URL = os.environ.get("VORN_URL", "redis://127.0.0.1:6379/0")
FAIL_OPEN = os.environ.get("VORN_FAIL_OPEN") == "1"

limiter = vorn.asyncio.Limiter(vorn.asyncio.connect(URL), "fastapi-example", fail_open=FAIL_OPEN)
# The sync endpoint runs in a thread of FastAPI's pool: it takes the blocking client.
sync_limiter = vorn.Limiter(vorn.connect(URL), "fastapi-example-sync", fail_open=FAIL_OPEN)

TIERS = {"pro": vorn.FixedWindow(100, 3600, name="pro"), "free": vorn.FixedWindow(10, 3600, name="free")}
SEARCHES = vorn.FixedWindow(100, 3600, name="searches")


def api_key(scope: Scope) -> str | None:
    return dict(scope["headers"]).get(b"x-api-key", b"").decode() or None


def tier_limits(scope: Scope) -> vorn.Limit:
    """The key's tier, read per request: a key moved to another tier (here,
    its prefix; in a real app, a lookup) gets its new limit at once."""
    key = api_key(scope) or ""
    return TIERS["pro"] if key.startswith("pro-") else TIERS["free"]


app = fastapi.FastAPI()
app.add_middleware(RateLimitMiddleware, limiter=limiter, limits=tier_limits, key=api_key,
                   exempt_paths=["/search", "/health"], exempt_statuses=[404],
                   denied=json_denied, unavailable=json_unavailable,
                   message_limits=vorn.FixedWindow(5, 60, name="messages"))


@app.get("/")
async def home() -> dict[str, str]:
    return {"hello": "world"}


@app.get("/search", dependencies=[fastapi.Depends(vorn.fastapi.RateLimit(
    limiter, SEARCHES, key=lambda request: request.headers.get("x-api-key")))])
async def search(q: str = "") -> dict[str, str]:
    return {"results": q}


@app.get("/sync")
@rate_limited(sync_limiter, vorn.FixedWindow(1000, 3600), key=lambda request: request.headers.get("x-api-key"))
def sync_endpoint(request: Request) -> dict[str, str]:
    return {"ran": "in a thread"}


@app.get("/async")
@rate_limited(limiter, vorn.FixedWindow(1000, 3600), key=lambda request: request.headers.get("x-api-key"))
async def async_endpoint(request: Request) -> dict[str, str]:
    return {"ran": "on the loop"}


@app.get("/health")
async def health() -> dict[str, bool]:
    return {"ok": True}


@app.websocket("/ws")
async def echo(websocket: WebSocket) -> None:
    await websocket.accept()
    try:
        while True:
            await websocket.send_text(await websocket.receive_text())
    except WebSocketDisconnect:
        pass
