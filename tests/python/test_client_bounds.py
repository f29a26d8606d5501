"""Every wait of the blocking and cluster clients is bounded as a whole: a peer
that trickles its answer a byte at a time, a reply header that announces
billions of elements, seeds that hang, a pool whose connections are all stuck;
and what goes wrong on the way is said plainly."""

from __future__ import annotations

import os
import signal
import socket
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager

import pytest

import vorn
from support.cluster_replies import shards
from support.servers import RedisServer

TIMEOUT = 0.25
# Scheduling noise on a loaded machine; far below the seconds the unbounded
# waits took.
NOISE = 0.5
# A TLS record header announcing 16 KiB: a client reads on as bytes come.
TLS_RECORD = b"\x16\x03\x03\x40\x00" + bytes(16384)


class Trickler:
    """A loopback peer that answers every connection with `answer`, one byte
    every 0.2 s (each byte within a socket timeout of 0.25 s), for at most
    four seconds."""

    def __init__(self, answer: bytes):
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopped = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while not self.stopped.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._trickle, args=(connection,), daemon=True).start()

    def _trickle(self, connection: socket.socket) -> None:
        with connection:
            for index in range(20):
                if self.stopped.wait(0.2):
                    return
                try:
                    connection.sendall(self.answer[index % len(self.answer):][:1])
                except OSError:
                    return

    def close(self) -> None:
        self.stopped.set()
        self.listener.close()


@contextmanager
def trickler(answer: bytes) -> Iterator[Trickler]:
    peer = Trickler(answer)
    try:
        yield peer
    finally:
        peer.close()


@pytest.mark.parametrize("answer, make_and_call", [
    (b"$100000\r\n" + b"x" * 100, lambda port: vorn.Client(port=port, timeout=TIMEOUT).ping()),
    (b"$100000\r\n" + b"x" * 100,
     lambda port: vorn.Client(port=port, timeout=TIMEOUT, password="secret").ping()),
    (TLS_RECORD, lambda port: vorn.Client(port=port, timeout=TIMEOUT, tls=True, tls_verify=False).ping()),
    (b"*1\r\n*4\r\n$5\r\nslots\r\n" + b"*2\r\n" * 100,
     lambda port: vorn.ClusterClient([("127.0.0.1", port)], timeout=TIMEOUT)),
], ids=["reply", "AUTH", "TLS handshake", "cluster slot map"])
def test_a_trickled_answer_fails_after_one_timeout_not_one_per_read(answer, make_and_call):
    with trickler(answer) as peer:
        started = time.perf_counter()
        with pytest.raises(vorn.VornError, match=f"within {int(TIMEOUT * 1000)} ms"):
            make_and_call(peer.port)
        took = time.perf_counter() - started
    assert TIMEOUT * 0.9 <= took < TIMEOUT + NOISE, f"{took:.2f} s"


HUGE_ARRAY = "*2147483648\r\n"
DEEP = "*1\r\n" * 1001 + ":1\r\n"


@pytest.mark.parametrize("reply, message", [
    (HUGE_ARRAY, "reply array of more than 1048576 elements"),
    (DEEP, "reply nested deeper than 1000 levels"),
], ids=["2^31 elements", "1001 levels"])
def test_replies_beyond_the_bounds_fail_at_once_saying_which_bound(fake_redis, reply, message):
    fake = fake_redis(rules={"PING": [reply, "+PONG\r\n"], "CLUSTER SHARDS": [reply]})
    client = vorn.Client(port=fake.port, retry_attempts=1)
    started = time.perf_counter()
    with pytest.raises(vorn.VornError, match=message):
        client.ping()
    assert client.ping() == "PONG"
    with pytest.raises(vorn.VornError, match=message):
        vorn.ClusterClient([("127.0.0.1", fake.port)], retry_attempts=1)
    assert time.perf_counter() - started < NOISE


@contextmanager
def answering_at_once(answer: bytes) -> Iterator[int]:
    """A loopback peer that sends `answer` as soon as a connection opens."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve() -> None:
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection:
                connection.sendall(answer)
                time.sleep(0.1)

    threading.Thread(target=serve, daemon=True).start()
    try:
        yield listener.getsockname()[1]
    finally:
        listener.close()


@pytest.mark.parametrize("peer", ["redis-server", "answers in RESP"])
def test_tls_to_a_plain_server_says_so(redis, peer):
    with answering_at_once(b"-ERR unknown command\r\n") as resp_port:
        port = redis.port if peer == "redis-server" else resp_port
        with pytest.raises(vorn.VornError) as raised:
            vorn.Client(port=port, tls=True, tls_verify=False, timeout=TIMEOUT, retry_attempts=1).ping()
    assert "(null)" not in str(raised.value)
    assert "non-TLS" in str(raised.value)


def hung_listener() -> socket.socket:
    """Accepts connections (the kernel does) and never answers."""
    return socket.create_server(("127.0.0.1", 0), backlog=64)


def test_a_cluster_map_is_fetched_in_about_one_timeout_however_many_seeds_hang(fake_redis):
    good = fake_redis(rules={"CLUSTER SHARDS": [shards()]})
    hung = [hung_listener() for _ in range(4)]
    try:
        seeds = [("127.0.0.1", listener.getsockname()[1]) for listener in hung] + [("127.0.0.1", good.port)]
        started = time.perf_counter()
        with vorn.ClusterClient(seeds, timeout=TIMEOUT, retry_attempts=1) as client:
            took = time.perf_counter() - started
            assert client.ping() == "PONG"
    finally:
        for listener in hung:
            listener.close()
    # Asked one after another, the hung seeds cost a timeout each first.
    assert took < TIMEOUT + NOISE / 2, f"{took:.2f} s"


def test_callers_waiting_for_a_connection_are_answered_once_the_breaker_opens(tmp_path):
    server = RedisServer(tmp_path)
    server.start()
    try:
        client = vorn.Client(port=server.port, pool_size=1, timeout=TIMEOUT, breaker_window=TIMEOUT / 2)
        assert client.ping() == "PONG"
        took: list[float] = []
        failures: list[BaseException] = []

        def call() -> None:
            started = time.perf_counter()
            try:
                client.ping()
            except vorn.VornError as error:
                failures.append(error)
            took.append(time.perf_counter() - started)

        os.kill(server.process.pid, signal.SIGSTOP)
        try:
            threads = [threading.Thread(target=call) for _ in range(6)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            os.kill(server.process.pid, signal.SIGCONT)
        client.close()
    finally:
        server.stop()
    assert len(failures) == 6
    # Before, each waited its turn on the one connection: six timeouts.
    assert max(took) < TIMEOUT + NOISE, f"{max(took):.2f} s"


EXIT_WHILE_WAITING = """
import socket, sys, threading, time
import vorn

listener = socket.create_server(("127.0.0.1", 0))
timeout = float(sys.argv[1])
client = vorn.Client(port=listener.getsockname()[1], timeout=timeout, log_level=100)

def call():
    try:
        client.ping()
    except RuntimeError:
        pass

class ClosesWhenCollected:
    # Collected while the interpreter exits, on the exiting thread: its call
    # must run, not wait for the end like the daemon threads' calls.
    def __init__(self, client):
        self.client = client

    def __del__(self):
        self.client.close()

closer = ClosesWhenCollected(client)
for _ in range(8):
    threading.Thread(target=call, daemon=True).start()
time.sleep(0.05)
"""


@pytest.mark.parametrize("timeout", [0.06, 0.08, 0.1])
def test_calls_still_waiting_in_daemon_threads_when_the_interpreter_exits_end_quietly(tmp_path, timeout):
    """Their replies time out while the interpreter shuts down: taking the
    interpreter lock back then ends the thread, which must not abort; a close
    made by the exiting thread itself still runs."""
    import subprocess
    import sys

    script = tmp_path / "exit_while_waiting.py"
    script.write_text(EXIT_WHILE_WAITING)
    for _ in range(3):
        finished = subprocess.run([sys.executable, str(script), str(timeout)], capture_output=True, text=True,
                                  timeout=60)
        assert (finished.returncode, finished.stderr) == (0, "")
