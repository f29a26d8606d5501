"""One asyncio client made at import, as the README does, used from many
event loops: FastAPI's and Starlette's TestClient (a loop per client),
pytest-asyncio's loop per test, and a server that replaces its loop. Every
check reaches the server: none fails open for want of the right loop."""

from __future__ import annotations

import asyncio
import tempfile
from pathlib import Path

import fastapi
import pytest
import uvloop
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route
from starlette.testclient import TestClient

import vorn
import vorn.asyncio
import vorn.fastapi
from support.servers import RedisServer
from vorn.middleware.asgi import RateLimitMiddleware

SERVER = RedisServer(Path(tempfile.mkdtemp(prefix="vorn-loops-")))
CLIENT = vorn.asyncio.Client("127.0.0.1", SERVER.port, retry_attempts=1)
# Fail-open: a check made on the wrong loop would pass unnoticed, so every
# test below also asks that none did.
LIMITER = vorn.asyncio.Limiter(CLIENT, "loops", fail_open=True)
THREE = vorn.FixedWindow(3, 60)


def user(scope):
    return dict(scope["headers"]).get(b"x-user", b"").decode() or None


async def hello(request):
    return PlainTextResponse("hello")


starlette_app = Starlette(routes=[Route("/", hello)])
starlette_app.add_middleware(RateLimitMiddleware, limiter=LIMITER, limits=THREE, key=user)

fastapi_app = fastapi.FastAPI()


@fastapi_app.get("/", dependencies=[fastapi.Depends(vorn.fastapi.RateLimit(
    LIMITER, THREE, key=lambda request: request.headers.get("x-user")))])
async def fastapi_hello() -> str:
    return "hello"


@pytest.fixture(scope="module", autouse=True)
def server():
    SERVER.start()
    yield
    SERVER.stop()


@pytest.mark.parametrize("app", [starlette_app, fastapi_app], ids=["starlette", "fastapi"])
@pytest.mark.parametrize("test_run", range(3))
def test_test_clients_share_the_client_made_at_import(app, test_run):
    with TestClient(app) as http:
        responses = [http.get("/", headers={"x-user": f"user-{id(app)}-{test_run}"}) for _ in range(4)]
    assert [response.status_code for response in responses] == [200, 200, 200, 429]
    assert [response.headers["ratelimit-remaining"] for response in responses[:3]] == ["2", "1", "0"]
    # Without `with`, the test client runs each request on a loop of its own.
    http = TestClient(app)
    assert [http.get("/", headers={"x-user": f"alone-{id(app)}-{test_run}"}).status_code
            for _ in range(4)] == [200, 200, 200, 429]


@pytest.mark.asyncio
@pytest.mark.parametrize("test_run", range(3))
async def test_each_pytest_asyncio_loop_gets_real_checks(test_run):
    decisions = [await LIMITER.hit(f"pytest-asyncio-{test_run}", THREE) for _ in range(4)]
    assert not any(decision.failed_open for decision in decisions)
    assert [decision.allowed for decision in decisions] == [True, True, True, False]


def test_a_server_that_replaces_its_loop_keeps_checking_and_drops_the_old_connections():
    async def check(identity):
        return await LIMITER.hit(identity, THREE)

    decisions = []
    for run in range(6):
        with asyncio.Runner(loop_factory=uvloop.new_event_loop if run % 2 else None) as runner:
            decisions.append(runner.run(check("replaced")))
    assert not any(decision.failed_open for decision in decisions)
    assert [decision.allowed for decision in decisions] == [True, True, True, False, False, False]
    # The connections of the closed loops are dropped as new loops come: a
    # handful stay open, not one per loop ever used.
    assert SERVER.client_connections() <= 4


def test_calls_outside_a_loop_and_after_close_refuse():
    client = vorn.asyncio.Client("127.0.0.1", SERVER.port)
    with pytest.raises(RuntimeError, match="running event loop"):
        client.ping()

    async def close_then_ping():
        assert await client.ping() == "PONG"
        await client.close()
        with pytest.raises(vorn.VornError, match="Client is closed"):
            await client.ping()

    asyncio.run(close_then_ping())

    async def ping():
        return await client.ping()

    with pytest.raises(vorn.VornError, match="Client is closed"):
        asyncio.run(ping())
