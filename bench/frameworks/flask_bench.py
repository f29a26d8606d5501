"""A trivial Flask view with no limiter, with vorn's extension, or with
Flask-Limiter (VARIANT=none|vorn|peer), against the Redis at REDIS_URL. The
limit is never reached: what is measured is what a check costs."""

from __future__ import annotations

import os

import flask

VARIANT = os.environ.get("VARIANT", "none")
REDIS_URL = os.environ.get("REDIS_URL", "redis://127.0.0.1:6379/0")
RATE = 1_000_000  # an hour: never reached in a run

app = flask.Flask(__name__)


@app.get("/")
def home() -> str:
    return "ok"


if VARIANT == "vorn":
    import vorn
    import vorn.flask

    app.config.update(VORN_URL=REDIS_URL, VORN_DEFAULT_LIMITS=[vorn.FixedWindow(RATE, 3600)])
    vorn.flask.RateLimits(app)
elif VARIANT == "peer":
    from flask_limiter import Limiter
    from flask_limiter.util import get_remote_address

    Limiter(get_remote_address, app=app, storage_uri=REDIS_URL, default_limits=[f"{RATE}/hour"],
            headers_enabled=True)
