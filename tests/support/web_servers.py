"""The framework examples under real web servers, for the tests that drive
them over HTTP: each on a free loopback port, with two worker processes,
ready once it answers, stopped (with its workers) at the end."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path

from support.servers import free_port

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# How each server runs an app ({port} and {app} filled in; {workers} two by default).
SERVERS = {
    "uvicorn": [sys.executable, "-m", "uvicorn", "--workers", "{workers}", "--port", "{port}",
                "--log-level", "warning", "{app}"],
    "gunicorn-uvicorn": [sys.executable, "-m", "gunicorn", "-w", "{workers}", "-k", "uvicorn_worker.UvicornWorker",
                         "-b", "127.0.0.1:{port}", "{app}"],
    "gunicorn-sync": [sys.executable, "-m", "gunicorn", "-w", "{workers}", "-k", "sync",
                      "-b", "127.0.0.1:{port}", "{app}"],
    "gunicorn-threads": [sys.executable, "-m", "gunicorn", "-w", "{workers}", "-k", "gthread", "--threads", "8",
                         "-b", "127.0.0.1:{port}", "{app}"],
}


@contextlib.contextmanager
def running(server: str, app: str, environment: dict[str, str], *, workers: int = 2,
            health: str = "/health") -> Iterator[str]:
    """Runs the example app `app` ("module:attribute") under `server` (one
    of SERVERS); yields its base URL."""
    port = free_port()
    command = [part.format(port=port, app=app, workers=workers) for part in SERVERS[server]]
    process = subprocess.Popen(command, cwd=EXAMPLES, env={**os.environ, **environment},
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 60
        while True:
            if process.poll() is not None:
                raise RuntimeError(f"{server} stopped: {process.stderr.read().decode() if process.stderr else ''}")
            try:
                with urllib.request.urlopen(base + health, timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{server} did not answer on {base}") from None
                time.sleep(0.1)
        yield base
    finally:
        # The whole session: the server and the workers it forked.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        if process.stderr:
            process.stderr.close()
