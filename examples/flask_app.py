"""Rate limits in Flask with the vorn.flask extension: an app-wide limit
per API key whose size depends on the key's tier (from the config), and a
per-view limit with the extension's decorator.

    VORN_URL=redis://127.0.0.1:6379/0 gunicorn -w 4 -k gthread 'flask_app:create_app()'
    python examples/flask_app.py        # under gunicorn, on a private redis-server, a few requests
"""

from __future__ import annotations

import os
import sys

import flask

import vorn
import vorn.flask

if __name__ == "__main__":
    # Run as a script: serve this very file under a real server on a private
    # redis-server, and try it (the app itself is made on import, below).
    from serving import try_out

    try_out("gunicorn", "flask_app:create_app()")
    sys.exit()


TIERS = {"pro": vorn.FixedWindow(100, 3600, name="pro"), "free": vorn.FixedWindow(10, 3600, name="free")}
SEARCHES = vorn.FixedWindow(100, 3600, name="searches")

limits = vorn.flask.RateLimits(key=lambda: flask.request.headers.get("X-API-Key"))


def tier_limits() -> vorn.Limit:
    """The key's tier, read per request (here its prefix; in a real app, a lookup)."""
    key = flask.request.headers.get("X-API-Key", "")
    return TIERS["pro"] if key.startswith("pro-") else TIERS["free"]


bp = flask.Blueprint("api", __name__)


@bp.get("/")
def home() -> dict[str, str]:
    return {"hello": "world"}


@bp.get("/search")
@limits.limit(SEARCHES)
def search() -> dict[str, str]:
    return {"results": flask.request.args.get("q", "")}


@bp.get("/health")
def health() -> dict[str, bool]:
    return {"ok": True}


def create_app() -> flask.Flask:
    app = flask.Flask(__name__)
    app.config.update(
        VORN_URL=os.environ.get("VORN_URL", "redis://127.0.0.1:6379/0"),
        VORN_NAMESPACE="flask-example",
        VORN_FAIL_OPEN=os.environ.get("VORN_FAIL_OPEN") == "1",
        VORN_DEFAULT_LIMITS=tier_limits,
        VORN_EXEMPT_PATHS=["/search", "/health"],
    )
    app.register_blueprint(bp)
    limits.init_app(app)
    return app
