"""A scriptable RESP2 server for what a real Redis never does.

Runs in a process of its own: the module holds the interpreter lock while it
waits for a reply, so a server inside the test process could never answer.

    python -m support.fake_redis --rules JSON --record FILE [--refuse-after N]

prints its port on the first line of standard output, then serves until it is
killed. --rules maps a command name ("PING", "SCRIPT LOAD", "CLUSTER SHARDS",
"EVALSHA") to a list of replies, raw RESP text or "CLOSE" (close the connection
without answering); they are used in turn across all connections, the last one
again and again. "{own_port}" in a reply stands for the server's port.
PING with an argument (vorn.asyncio's marker) is always echoed, as Redis does.
Every command and connection event goes to the record file as a JSON line.
With --refuse-after N it accepts N connections and refuses every later one.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import socket
import struct
import sys
import threading
import time

from support.resp import read_command

CLOSE = "CLOSE"


class Script:
    def __init__(self, rules: dict[str, list[str]]):
        self._rules = {name: [reply.encode("latin-1") if reply != CLOSE else CLOSE for reply in replies]
                       for name, replies in rules.items()}
        self._used: dict[str, int] = {}
        self._lock = threading.Lock()

    def reply(self, args: list[bytes]):
        name = args[0].upper().decode("latin-1")
        if name == "PING" and len(args) == 2:
            # The async client's marker after each write: echoed as Redis does.
            return b"$%d\r\n%s\r\n" % (len(args[1]), args[1])
        if name in ("SCRIPT", "CLUSTER") and len(args) > 1:
            name += " " + args[1].upper().decode("latin-1")
        with self._lock:
            replies = self._rules.get(name)
            if replies:
                index = self._used.get(name, 0)
                self._used[name] = index + 1
                return replies[min(index, len(replies) - 1)]
        return default_reply(name, args)


def default_reply(name: str, args: list[bytes]) -> bytes:
    if name == "PING":
        return b"+PONG\r\n"
    if name == "SCRIPT LOAD" and len(args) == 3:
        digest = hashlib.sha1(args[2]).hexdigest().encode()
        return b"$40\r\n" + digest + b"\r\n"
    if name == "EVALSHA":
        return b":1\r\n"
    return b"-ERR unknown command\r\n"


class Recorder:
    def __init__(self, path: str):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def write(self, **entry) -> None:
        with self._lock:
            self._file.write(json.dumps(entry) + "\n")
            self._file.flush()


def serve(connection: socket.socket, number: int, script: Script, recorder: Recorder) -> None:
    stream = connection.makefile("rb")
    try:
        while True:
            args = read_command(stream)
            if args is None:
                break
            recorder.write(event="command", conn=number, args=[arg.decode("latin-1") for arg in args])
            reply = script.reply(args)
            if reply == CLOSE:
                break
            connection.sendall(reply)
    except (ConnectionError, OSError, ValueError):
        pass
    finally:
        recorder.write(event="closed", conn=number)
        stream.close()
        connection.close()


def queued_connections(listener: socket.socket) -> int:
    # For a listening socket, tcpi_unacked is the length of its accept queue.
    info = listener.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack_from("I", info, 24)[0]


def accept_then_refuse(listener: socket.socket, accepted: int, script: Script, recorder: Recorder) -> None:
    # The accept queue (backlog 1) holds two connections; the kernel drops the
    # SYN of a third. Once the queue is full, take its connections and close
    # the listener: the third's retried SYN then meets a closed port.
    deadline = time.monotonic() + 30
    while queued_connections(listener) < accepted and time.monotonic() < deadline:
        time.sleep(0.005)
    # Keep the queue full a while, so that a client slowed down by a busy
    # machine still sends its third SYN into it (well before the 1 s retry).
    time.sleep(0.3)
    connections = [listener.accept()[0] for _ in range(accepted)]
    listener.close()
    for number in range(1, accepted + 1):
        recorder.write(event="accepted", conn=number)
    threads = [threading.Thread(target=serve, args=(conn, number, script, recorder))
               for number, conn in enumerate(connections, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rules", default="{}")
    parser.add_argument("--record", required=True)
    parser.add_argument("--refuse-after", type=int)
    options = parser.parse_args()

    recorder = Recorder(options.record)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    own_port = str(listener.getsockname()[1])
    script = Script({name: [reply.replace("{own_port}", own_port) for reply in replies]
                     for name, replies in json.loads(options.rules).items()})
    if options.refuse_after is not None:
        if options.refuse_after != 2:
            parser.error("--refuse-after supports 2 connections (the accept queue of backlog 1)")
        listener.listen(1)
    else:
        listener.listen(64)
    print(listener.getsockname()[1], flush=True)

    if options.refuse_after is not None:
        accept_then_refuse(listener, options.refuse_after, script, recorder)
        return
    number = 0
    while True:
        connection, _ = listener.accept()
        number += 1
        # Recorded here, in the order of accepting, before the connection is served.
        recorder.write(event="accepted", conn=number)
        threading.Thread(target=serve, args=(connection, number, script, recorder), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
