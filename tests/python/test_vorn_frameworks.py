"""The WSGI middleware and the decorator end to end, with Flask's and
Django's own test clients."""

import time

import django
import flask
import pytest
from django.conf import settings
from django.http import HttpResponse
from django.test import Client as DjangoClient
from django.test import override_settings
from django.urls import path
from werkzeug.test import Client as WsgiClient

import vorn
from vorn.decorator import rate_limited
from vorn.middleware.answers import json_denied, json_unavailable
from vorn.middleware.wsgi import RateLimitMiddleware

PER_MINUTE = vorn.FixedWindow(2, 60)


@pytest.fixture(autouse=True)
def clear_of_a_window_boundary():
    """PER_MINUTE's windows start on the minute: a test's few requests must not
    straddle one, or the later ones would count in a fresh window."""
    into_the_minute = time.time() % 60
    if into_the_minute > 57:
        time.sleep(60 - into_the_minute + 0.05)


def flask_app(limiter, **options):
    app = flask.Flask("limited")

    @app.get("/hello/<name>")
    def hello(name):
        return f"hello {name}"

    @app.get("/free")
    def free():
        return "free"

    app.wsgi_app = RateLimitMiddleware(
        app.wsgi_app, limiter, PER_MINUTE,
        key=lambda environ: None if environ["PATH_INFO"] == "/free" else environ["REMOTE_ADDR"], **options)
    return app


def test_the_middleware_answers_429_with_headers_once_the_limit_is_spent(limiter):
    client = flask_app(limiter()).test_client()
    first, second, third = (client.get("/hello/ann") for _ in range(3))
    assert (first.status_code, first.text, first.headers["RateLimit-Remaining"]) == (200, "hello ann", "1")
    assert (second.status_code, second.headers["RateLimit-Remaining"]) == (200, "0")
    assert third.status_code == 429 and third.text == "Too Many Requests\n"
    assert third.headers["RateLimit-Limit"] == "2" and 0 < int(third.headers["Retry-After"]) <= 60
    # Another address has its own allowance; an exempt path is not counted.
    assert client.get("/hello/bo", environ_base={"REMOTE_ADDR": "10.1.2.3"}).status_code == 200
    assert all(client.get("/free").status_code == 200 for _ in range(3))


@pytest.mark.parametrize("style, names", [
    ("structured", {"RateLimit-Policy", "RateLimit"}),
    ("x-ratelimit", {"X-RateLimit-Limit", "X-RateLimit-Remaining", "X-RateLimit-Reset"}),
])
def test_the_middleware_sends_the_chosen_headers(limiter, style, names):
    client = flask_app(limiter(), header_style=style).test_client()
    allowed = client.get("/hello/ann")
    assert names <= set(allowed.headers.keys()) and "RateLimit-Limit" not in allowed.headers
    client.get("/hello/ann")
    assert "Retry-After" in client.get("/hello/ann").headers


def test_the_middleware_lets_requests_through_when_the_limiter_fails_open(restartable_redis):
    # Only a client that tells an outage apart fails open: vorn.Client, not _vorn_core.
    check = vorn.Limiter(vorn.Client("127.0.0.1", restartable_redis.port, retry_attempts=1), fail_open=True)
    restartable_redis.stop()
    web = flask_app(check).test_client()
    responses = [web.get("/hello/ann") for _ in range(3)]
    assert all(r.status_code == 200 and "RateLimit-Limit" not in r.headers for r in responses)


def test_the_decorator_on_flask_views(limiter):
    app, check = flask.Flask("decorated"), limiter()

    @app.post("/login")
    @rate_limited(check, PER_MINUTE, key=lambda: flask.request.form["user"],
                  on_denied=lambda decision: ("slow down", 429, decision.headers()))
    def login():
        return "welcome"

    client = app.test_client()
    statuses = [client.post("/login", data={"user": "ann"}).status_code for _ in range(3)]
    assert statuses == [200, 200, 429]
    assert client.post("/login", data={"user": "bo"}).status_code == 200


def test_the_decorator_on_a_plain_function_raises_when_denied(limiter):
    calls = []

    @rate_limited(limiter(), iter([PER_MINUTE]), key=lambda user, amount: user)
    def pay(user, amount):
        calls.append(amount)
        return amount

    assert [pay("ann", 1), pay("ann", 2), pay("bo", 3)] == [1, 2, 3]
    with pytest.raises(vorn.RateLimitExceeded) as denied:
        pay("ann", 4)
    assert denied.value.decision.limit == PER_MINUTE and calls == [1, 2, 3]


# The limiter of the Django view, set by each test: Django finds its views by module.
_django_limiter = None


def django_view(request, name):
    return HttpResponse(f"hello {name}")


def limited_django_view(request, name):
    view = rate_limited(_django_limiter, PER_MINUTE, key=lambda request, name: request.META["REMOTE_ADDR"],
                        on_denied=lambda decision: HttpResponse("slow down", status=429,
                                                                headers=decision.headers()))(django_view)
    return view(request, name)


urlpatterns = [path("hello/<str:name>", limited_django_view)]


@pytest.fixture
def django_site():
    if not settings.configured:
        settings.configure(ROOT_URLCONF=__name__, ALLOWED_HOSTS=["testserver"], SECRET_KEY="tests only",
                           MIDDLEWARE=[], INSTALLED_APPS=[], DATABASES={})
        django.setup()
    # Another module may have configured Django first: these tests use this module's views.
    with override_settings(ROOT_URLCONF=__name__):
        yield


def test_the_decorator_on_django_views(django_site, limiter):
    global _django_limiter
    _django_limiter = limiter()
    client = DjangoClient()
    responses = [client.get("/hello/ann") for _ in range(3)]
    assert [r.status_code for r in responses] == [200, 200, 429]
    assert responses[0].content == b"hello ann"
    assert responses[2]["RateLimit-Remaining"] == "0" and 0 < int(responses[2]["Retry-After"]) <= 60
    assert client.get("/hello/ann", REMOTE_ADDR="10.1.2.3").status_code == 200


def test_the_middleware_in_front_of_django(django_site, limiter):
    global _django_limiter
    from django.core.wsgi import get_wsgi_application

    _django_limiter = limiter("django-views")  # generous for the view's own decorator
    wsgi = RateLimitMiddleware(get_wsgi_application(), limiter("django-front"), vorn.FixedWindow(1, 60))
    client = WsgiClient(wsgi)
    first, second = (client.get("/hello/ann", environ_base={"REMOTE_ADDR": "127.0.0.1"}) for _ in range(2))
    assert (first.status_code, first.text, first.headers["RateLimit-Remaining"]) == (200, "hello ann", "0")
    assert second.status_code == 429 and "Retry-After" in second.headers


def tiered_flask_app(limiter, **options):
    app = flask.Flask("tiered")

    @app.route("/", methods=["GET", "OPTIONS"])
    @app.route("/pro", methods=["GET"])
    @app.route("/health", methods=["GET"])
    def hello():
        return "hello"

    app.wsgi_app = RateLimitMiddleware(
        app.wsgi_app, limiter, lambda environ: vorn.FixedWindow(3 if environ["PATH_INFO"] == "/pro" else 1, 60),
        key=lambda environ: environ.get("HTTP_X_API_KEY"), exempt_paths=["/health"], exempt_statuses=[404],
        **options)
    return app


def test_the_middleware_reads_limits_per_request_and_counts_only_what_it_should(limiter):
    client = tiered_flask_app(limiter("tiers"), denied=json_denied).test_client()
    sent = [("OPTIONS", "/"), ("GET", "/missing"), ("GET", "/missing"), ("GET", "/health"), ("GET", "/"),
            ("GET", "/"), ("GET", "/pro"), ("GET", "/pro"), ("GET", "/pro"), ("GET", "/pro")]
    responses = [client.open(path, method=method, headers={"X-API-Key": "k"}) for method, path in sent]
    assert [r.status_code for r in responses] == [200, 404, 404, 200, 200, 429, 200, 200, 200, 429]
    wait = int(responses[5].headers["Retry-After"])
    assert responses[5].json == {"error": "rate limit exceeded", "retry_after": wait}
    assert "RateLimit-Limit" not in responses[0].headers and "RateLimit-Limit" not in responses[3].headers


def test_a_fail_closed_middleware_answers_503(restartable_redis, client):
    check = vorn.Limiter(client(restartable_redis.port, pool_size=1))
    restartable_redis.stop()
    responses = [flask_app(check).test_client().get("/hello/ann"),
                 flask_app(check, unavailable=json_unavailable).test_client().get("/hello/ann")]
    assert [(r.status_code, r.headers["Retry-After"]) for r in responses] == [(503, "1"), (503, "1")]
    assert responses[0].text == "Service Unavailable\n"
    assert responses[1].json == {"error": "rate limit unavailable", "retry_after": 1}
