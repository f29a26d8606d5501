"""vorn.testing in an application's own test suite: a small Flask and a
small FastAPI application behind vorn's middleware, tested by a real pytest
run with the fixtures the package brings, and no server anywhere."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import vorn
import vorn.testing

APPS = '''
import fastapi
import flask

import vorn
from vorn.middleware.asgi import RateLimitMiddleware as AsgiLimit
from vorn.middleware.wsgi import RateLimitMiddleware as WsgiLimit

TWO_A_MINUTE = vorn.FixedWindow(limit=2, period=60)


def flask_app(limiter):
    app = flask.Flask(__name__)
    app.get("/")(lambda: "hello")
    app.wsgi_app = WsgiLimit(app.wsgi_app, limiter, TWO_A_MINUTE, key=lambda environ: "someone")
    return app


def fastapi_app(limiter):
    app = fastapi.FastAPI()
    app.get("/")(lambda: "hello")
    return AsgiLimit(app, limiter, TWO_A_MINUTE, key=lambda scope: "someone")


def unreachable_limiter(folder):
    """A limiter whose server does not exist: any check that reached it would fail."""
    return vorn.Limiter(vorn.Client(unix_socket=str(folder / "no-server.sock")))
'''

TESTS = '''
import starlette.testclient

import vorn.testing
from apps import fastapi_app, flask_app, unreachable_limiter


def test_flask_refuses_the_third_request_until_the_clock_moves(vorn_limiter):
    client = flask_app(vorn_limiter).test_client()
    assert [client.get("/").status_code for _ in range(3)] == [200, 200, 429]
    assert client.get("/").headers["RateLimit-Reset"] == "60"
    vorn_limiter.clock.advance(60)
    assert client.get("/").status_code == 200


def test_fastapi_refuses_the_third_request_until_the_clock_moves(vorn_async_limiter):
    client = starlette.testclient.TestClient(fastapi_app(vorn_async_limiter))
    assert [client.get("/").status_code for _ in range(3)] == [200, 200, 429]
    vorn_async_limiter.clock.advance(59.5)
    assert client.get("/").status_code == 429
    vorn_async_limiter.clock.advance(0.5)
    assert client.get("/").status_code == 200


def test_flask_lets_everything_through_when_disabled(vorn_disabled, tmp_path):
    client = flask_app(unreachable_limiter(tmp_path)).test_client()
    assert [client.get("/").status_code for _ in range(5)] == [200] * 5


def test_fastapi_lets_everything_through_when_disabled(tmp_path):
    limiter = vorn.testing.async_limiter()
    client = starlette.testclient.TestClient(fastapi_app(limiter))
    with vorn.testing.disabled():
        assert [client.get("/").status_code for _ in range(5)] == [200] * 5
    assert client.get("/").status_code == 200
    assert client.get("/").status_code == 200
    assert client.get("/").status_code == 429
'''

BY_ENVIRONMENT = '''
from apps import flask_app, unreachable_limiter


def test_the_environment_lets_everything_through(tmp_path):
    client = flask_app(unreachable_limiter(tmp_path)).test_client()
    assert [client.get("/").status_code for _ in range(5)] == [200] * 5
'''


def run_pytest(folder: Path, **environment: str) -> subprocess.CompletedProcess[str]:
    env = {name: value for name, value in os.environ.items() if name != "VORN_DISABLED"}
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(folder)],
                          cwd=folder, env={**env, **environment}, capture_output=True, text=True, timeout=120)


@pytest.fixture
def application(tmp_path):
    (tmp_path / "apps.py").write_text(APPS)
    return tmp_path


def test_an_applications_suite_uses_the_fixtures(application):
    (application / "test_app.py").write_text(TESTS)
    run = run_pytest(application)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "4 passed" in run.stdout


@pytest.mark.parametrize("value, passes", [("1", True), ("0", False)])
def test_the_environment_variable_switches_limiting_off(application, value, passes):
    (application / "test_environment.py").write_text(BY_ENVIRONMENT)
    run = run_pytest(application, VORN_DISABLED=value)
    assert (run.returncode == 0) == passes, run.stdout + run.stderr


def test_the_clock_moves_only_forward():
    limiter = vorn.testing.limiter()
    with pytest.raises(ValueError):
        limiter.clock.advance(-1)
    assert limiter.clock.now() == vorn.testing.DEFAULT_START
