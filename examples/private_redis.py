"""A private redis-server for the examples and the benchmarks: on a free
loopback port, in a folder of the caller's, without persistence, stopped at
the end. Also a one-command RESP client for what the module does not send."""

from __future__ import annotations

import argparse
import contextlib
import shutil
import socket
import subprocess
import tempfile
import time
from collections.abc import Iterator


def send_command(port: int, *words: str) -> str:
    """One Redis command on a plain connection to 127.0.0.1; the reply as text."""
    request = f"*{len(words)}\r\n" + "".join(f"${len(word.encode())}\r\n{word}\r\n" for word in words)
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(request.encode())
        reply = connection.makefile("rb")
        line = reply.readline().decode().strip()
        if line.startswith("$") and line != "$-1":  # a bulk string: its length, then its bytes
            return reply.read(int(line[1:]) + 2).decode().strip()
        return line


def start_private_server(folder: str) -> tuple[subprocess.Popen[bytes], int]:
    """Starts redis-server and waits until it answers; returns it and its port."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen([shutil.which("redis-server") or "/usr/bin/redis-server", "--port", str(port),
                               "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", folder],
                              stdout=subprocess.DEVNULL)
    for _ in range(1000):
        try:
            # Make sure it is our server that answers, not one that took the port first.
            if f"process_id:{server.pid}" in send_command(port, "INFO", "server"):
                return server, port
        except OSError:
            pass
        if server.poll() is not None:
            break
        time.sleep(0.01)
    server.kill()
    server.wait()
    raise RuntimeError("redis-server did not start")


@contextlib.contextmanager
def private_server() -> Iterator[tuple[int, str]]:
    """A private server for the length of a with-block: its port and its folder."""
    with tempfile.TemporaryDirectory(prefix="vorn-redis-") as folder:
        server, port = start_private_server(folder)
        try:
            yield port, folder
        finally:
            server.terminate()
            server.wait()


@contextlib.contextmanager
def server_from_command_line(description: str) -> Iterator[tuple[str, int, str, bool]]:
    """The server named by --host and --port, or a private one without --port.
    Yields its host, its port, a temporary folder for logs, and whether the
    server is the private one (which alone may be disturbed)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, help="a running Redis server; without it a private one is started")
    options = parser.parse_args()
    if options.host != "127.0.0.1" and not options.port:
        parser.error("--host needs --port")
    if options.port:
        with tempfile.TemporaryDirectory(prefix="vorn-demo-") as folder:
            yield options.host, options.port, folder, False
        return
    with private_server() as (port, folder):
        yield "127.0.0.1", port, folder, True
