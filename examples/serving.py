"""How each framework example runs itself as a script: under a real web
server (two workers) on a free loopback port, against a private
redis-server, tried with a few requests whose answers it prints."""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path

import httpx

from private_redis import private_server

EXAMPLES = Path(__file__).resolve().parent
COMMANDS = {
    "uvicorn": ["uvicorn", "--workers", "2", "--port", "{port}", "--log-level", "warning", "{app}"],
    "gunicorn": ["gunicorn", "-w", "2", "-k", "gthread", "--threads", "4", "-b", "127.0.0.1:{port}", "{app}"],
}


@contextlib.contextmanager
def served(server: str, app: str, url: str) -> Iterator[str]:
    """`app` under `server` with VORN_URL set to `url`; yields its base URL."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    command = [sys.executable, "-m", *(part.format(port=port, app=app) for part in COMMANDS[server])]
    process = subprocess.Popen(command, cwd=EXAMPLES, env={**os.environ, "VORN_URL": url}, start_new_session=True)
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(600):
            try:
                with urllib.request.urlopen(base + "/health", timeout=1):
                    break
            except OSError:
                if process.poll() is not None:
                    raise RuntimeError(f"{server} stopped") from None
                time.sleep(0.1)
        yield base
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait()


def try_out(server: str, app: str) -> None:
    with private_server() as (port, _), served(server, app, f"redis://127.0.0.1:{port}/0") as base:
        print(f"{app} under {server}, two workers, on a private redis-server:")
        with httpx.Client(base_url=base) as http:
            statuses = [http.get("/", headers={"X-API-Key": "free-ann"}).status_code for _ in range(10)]
            print(f"  a free key's first ten requests: {statuses}")
            denied = http.get("/", headers={"X-API-Key": "free-ann"})
            print(f"  its eleventh: {denied.status_code}, Retry-After: {denied.headers['retry-after']}")
            pro = http.get("/", headers={"X-API-Key": "pro-bo"})
            print(f"  a pro key: {pro.status_code}, {pro.headers['ratelimit-remaining']} of 100 left")
            search = http.get("/search", headers={"X-API-Key": "free-ann"})
            print(f"  /search, a limit of its own: {search.status_code}, "
                  f"{search.headers['ratelimit-remaining']} of 100 left")
