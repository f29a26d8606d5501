"""One decorator on sync and async views of every framework: Flask, Django
(sync and async views), FastAPI (sync and async endpoints) and Starlette,
driven through each framework's own way of serving a request."""

from __future__ import annotations

import asyncio
import json

import django
import fastapi
import flask
import httpx
import pytest
from django.conf import settings
from django.http import HttpRequest, HttpResponse, JsonResponse
from django.test import Client as DjangoClient
from django.test import override_settings
from django.urls import path
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, PlainTextResponse
from starlette.routing import Route

import vorn
import vorn.asyncio
import vorn.fastapi
from vorn.decorator import rate_limited

TWO = vorn.FixedWindow(2, 60)


def custom_denial(decision):
    return JSONResponse({"wait": decision.retry_after}, status_code=429)


def flask_get(limiter, on_denied, count):
    app = flask.Flask("decorated")
    denied = None if on_denied is None else (lambda decision: ({"wait": decision.retry_after}, 429))

    @app.get("/items/<name>")
    @rate_limited(limiter, TWO, key=lambda name: name, on_denied=denied)
    def item(name):
        return f"item {name}"

    client = app.test_client()
    return [(r.status_code, dict(r.headers), r.get_data(as_text=True)) for r in
            (client.get("/items/ann") for _ in range(count))]


_django_views = {}


def django_view(request, name):
    return _django_views["view"](request, name)


async def async_django_view(request, name):
    return await _django_views["view"](request, name)


urlpatterns = [path("items/<str:name>", django_view), path("async-items/<str:name>", async_django_view)]


@pytest.fixture
def django_site():
    if not settings.configured:
        settings.configure(ROOT_URLCONF=__name__, ALLOWED_HOSTS=["testserver"], SECRET_KEY="tests only",
                           MIDDLEWARE=[], INSTALLED_APPS=[], DATABASES={})
        django.setup()
    # Another module may have configured Django first: these tests use this module's views.
    with override_settings(ROOT_URLCONF=__name__):
        yield


def django_get(limiter, on_denied, count, asynchronous):
    denied = None if on_denied is None else (lambda decision: JsonResponse({"wait": decision.retry_after},
                                                                           status=429))
    decorate = rate_limited(limiter, TWO, key=lambda request, name: name, on_denied=denied)
    if asynchronous:
        @decorate
        async def view(request: HttpRequest, name: str) -> HttpResponse:
            return HttpResponse(f"item {name}")
    else:
        @decorate
        def view(request: HttpRequest, name: str) -> HttpResponse:
            return HttpResponse(f"item {name}")
    _django_views["view"] = view
    client = DjangoClient()
    return [(r.status_code, dict(r.headers), r.content.decode()) for r in
            (client.get("/async-items/ann" if asynchronous else "/items/ann") for _ in range(count))]


async def asgi_get(app, count):
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as http:
        return [(r.status_code, dict(r.headers), r.text) for r in [await http.get("/items/ann") for _ in range(count)]]


def fastapi_get(make_limiter, on_denied, count, asynchronous):
    async def main():
        app = fastapi.FastAPI()
        denied = None if on_denied is None else custom_denial
        if asynchronous:
            @app.get("/items/{name}")
            @rate_limited(await make_limiter(), TWO, key=lambda name: name, on_denied=denied)
            async def item(name: str) -> PlainTextResponse:
                return PlainTextResponse(f"item {name}")
        else:
            @app.get("/items/{name}")
            @rate_limited(make_limiter(sync=True), TWO, key=lambda name: name, on_denied=denied)
            def item(name: str) -> PlainTextResponse:
                return PlainTextResponse(f"item {name}")
        return await asgi_get(app, count)

    return asyncio.run(main())


def starlette_get(make_limiter, on_denied, count):
    async def main():
        @rate_limited(await make_limiter(), TWO, key=lambda request: request.path_params["name"],
                      on_denied=None if on_denied is None else custom_denial)
        async def item(request: Request) -> PlainTextResponse:
            return PlainTextResponse(f"item {request.path_params['name']}")

        return await asgi_get(Starlette(routes=[Route("/items/{name}", item)]), count)

    return asyncio.run(main())


@pytest.fixture
def make_async_limiter(redis, limiter):
    """Makes, inside a running loop, an asyncio limiter on the shared server
    (or with sync=True, outside any loop, a blocking one)."""
    clients = []

    def make(sync=False):
        if sync:
            return limiter("decorated")

        async def on_the_loop():
            clients.append(vorn.asyncio.Client("127.0.0.1", redis.port))
            return vorn.asyncio.Limiter(clients[-1], "decorated")

        return on_the_loop()

    yield make
    for client in clients:
        asyncio.run(client.close())


VIEWS = ["flask", "django", "django-async", "fastapi", "fastapi-async", "starlette"]


def serve(view, limiter, make_async_limiter, on_denied, count):
    if view == "flask":
        return flask_get(limiter("decorated"), on_denied, count)
    if view.startswith("django"):
        return django_get(limiter("decorated"), on_denied, count, view.endswith("async"))
    if view.startswith("fastapi"):
        return fastapi_get(make_async_limiter, on_denied, count, view.endswith("async"))
    return starlette_get(make_async_limiter, on_denied, count)


@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("on_denied", [None, "custom"])
def test_a_decorated_view_answers_429_after_its_limit_and_sends_the_headers(django_site, limiter,
                                                                             make_async_limiter, view, on_denied):
    responses = serve(view, limiter, make_async_limiter, on_denied, 3)
    statuses = [status for status, _, _ in responses]
    assert statuses == [200, 200, 429]
    (_, first, body), (_, second, _), (_, denied, denial) = responses
    assert body == "item ann"
    lower = [{name.lower(): value for name, value in headers.items()} for headers in (first, second, denied)]
    assert [headers["ratelimit-remaining"] for headers in lower[:2]] == ["1", "0"]
    if on_denied is None:
        assert lower[2]["ratelimit-remaining"] == "0" and 0 < int(lower[2]["retry-after"]) <= 60
    else:
        assert 0 < float(json.loads(denial)["wait"]) <= 60


def test_a_decorated_plain_function_raises_and_an_unkeyed_call_is_not_counted(limiter):
    check = limiter("plain")

    @rate_limited(check, vorn.FixedWindow(1, 60), key=lambda user: user)
    def pay(user: str | None) -> str:
        return f"paid {user}"

    assert [pay("ann"), pay(None), pay(None)] == ["paid ann", "paid None", "paid None"]
    with pytest.raises(vorn.RateLimitExceeded):
        pay("ann")


def test_a_sync_function_refuses_an_asyncio_limiter(redis):
    async def main():
        async_limiter = vorn.asyncio.Limiter(vorn.asyncio.Client("127.0.0.1", redis.port))
        with pytest.raises(TypeError, match="not async"):
            rate_limited(async_limiter, TWO, key=lambda: "x")(lambda: None)

    asyncio.run(main())


@pytest.mark.parametrize("view", VIEWS)
def test_a_decorated_view_answers_503_when_a_fail_closed_check_cannot_be_made(django_site, restartable_redis,
                                                                             client, view):
    port = restartable_redis.port
    blocking = vorn.Limiter(client(port, pool_size=1))
    restartable_redis.stop()

    def make_limiter(sync=False):
        if sync:
            return blocking

        async def on_the_loop():
            return vorn.asyncio.Limiter(vorn.asyncio.Client("127.0.0.1", port, retry_attempts=1))

        return on_the_loop()

    ((status, headers, _),) = serve(view, lambda namespace: blocking, make_limiter, None, 1)
    assert (status, {name.lower(): value for name, value in headers.items()}["retry-after"]) == (503, "1")
