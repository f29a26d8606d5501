"""The framework examples in real servers (uvicorn with several workers,
gunicorn with sync, threaded and uvicorn workers, Django under gunicorn),
driven over HTTP and WebSockets: exact counts across worker processes with
per-tier and per-route limits mixed, the decorator on sync and async
endpoints, 503s that keep the connection when the limiter fails closed, and
a WebSocket flood held back."""

from __future__ import annotations

import asyncio
import collections
import http.client
import random

import httpx
import pytest
from websockets.exceptions import ConnectionClosed, InvalidStatus
from websockets.sync.client import connect as websocket_connect

from support.web_servers import running

# framework, server, app, the routes the app-wide tiered limit covers
SERVED = [
    ("fastapi", "uvicorn", "fastapi_app:app", ["/", "/sync", "/async"]),
    ("fastapi", "gunicorn-uvicorn", "fastapi_app:app", ["/", "/sync", "/async"]),
    ("flask", "gunicorn-sync", "flask_app:create_app()", ["/"]),
    ("flask", "gunicorn-threads", "flask_app:create_app()", ["/"]),
    ("django", "gunicorn-sync", "django_app:application", ["/", "/async"]),
]


async def flood(base: str, requests: list[tuple[str, str]]) -> list[int]:
    """Sends every request at once (64 connections); the statuses in order."""
    async with httpx.AsyncClient(base_url=base, limits=httpx.Limits(max_connections=64),
                                 timeout=httpx.Timeout(60, pool=None)) as http:
        responses = await asyncio.gather(*(http.get(path, headers={"X-API-Key": key}) for path, key in requests))
    return [response.status_code for response in responses]


@pytest.mark.parametrize("framework, server, app, tiered_routes", SERVED, ids=[f"{s[0]}-{s[1]}" for s in SERVED])
def test_a_thousand_concurrent_requests_allow_exactly_each_limit(redis, framework, server, app, tiered_routes):
    # A pro key across the tiered routes (100 an hour), a free key (10), and
    # a key on the route with a limit of its own (100), all at once.
    requests = ([(tiered_routes[n % len(tiered_routes)], "pro-exact") for n in range(400)]
                + [("/", "free-exact")] * 300 + [("/search", "free-searching")] * 300)
    random.Random(19).shuffle(requests)
    # A generous reply timeout: on a loaded machine a check that timed out
    # would be answered 503 and leave its count unknown.
    with running(server, app, {"VORN_URL": f"redis://127.0.0.1:{redis.port}/0?timeout=10"}) as base:
        statuses = asyncio.run(flood(base, requests))
    allowed = collections.Counter(key for (_, key), status in zip(requests, statuses) if status == 200)
    assert set(statuses) == {200, 429}
    assert allowed == {"pro-exact": 100, "free-exact": 10, "free-searching": 100}


def test_a_fail_closed_limiter_answers_503_on_a_connection_it_keeps(restartable_redis):
    url = f"redis://127.0.0.1:{restartable_redis.port}/0?connect_timeout=0.05&timeout=0.05"
    with running("uvicorn", "fastapi_app:app", {"VORN_URL": url}, workers=1) as base:
        restartable_redis.stop()
        connection = http.client.HTTPConnection(base.removeprefix("http://"), timeout=10)
        answers, sockets = [], set()
        for _ in range(20):
            connection.request("GET", "/", headers={"X-API-Key": "pro-outage"})
            response = connection.getresponse()
            answers.append((response.status, response.getheader("Retry-After"), response.read()[:32]))
            sockets.add(id(connection.sock))
        connection.close()
    assert answers == [(503, "1", b'{"error": "rate limit unavailabl')] * 20
    assert len(sockets) == 1  # never reset: every answer came on the first connection


def test_a_websocket_flood_is_held_back(redis):
    with running("uvicorn", "fastapi_app:app", {"VORN_URL": f"redis://127.0.0.1:{redis.port}/0"}) as base:
        url = base.replace("http://", "ws://") + "/ws"
        # Messages: five a minute per key, then the socket is closed with 1008.
        echoes = []
        with websocket_connect(url, additional_headers={"X-API-Key": "pro-chatty"}) as socket:
            with pytest.raises(ConnectionClosed) as closed:
                for n in range(50):
                    socket.send(str(n))
                    echoes.append(socket.recv(timeout=10))
        assert echoes == ["0", "1", "2", "3", "4"]
        assert closed.value.rcvd.code == 1008
        # Connections: a free key's ten an hour, counted at the handshake.
        accepted, refused = 0, []
        for _ in range(14):
            try:
                with websocket_connect(url, additional_headers={"X-API-Key": "free-connecting"}):
                    accepted += 1
            except InvalidStatus as refusal:
                refused.append(refusal.response.status_code)
    assert accepted == 10
    assert refused == [429] * 4
