"""A proxy to a real server that loses one reply, or a burst of them, or
delays them all: it passes commands and replies through, but after the server
has run the Nth EVALSHA it closes the client's connection instead of
answering, as a network fault would; with --lose-burst it answers none of
the first N EVALSHAs (nor anything after them on their connection) and
closes the connection once the server has run the Nth, as a fault would that
strikes while a pipelined burst is under way; or it holds every reply back
for a while, as a distant server would.

    python -m support.lossy_proxy --target PORT [--lose-evalsha N] [--lose-burst N] [--delay-ms MS]

prints its port on the first line of standard output and serves until killed.
Runs in a process of its own for the same reason as the fake server.
"""

from __future__ import annotations

import argparse
import itertools
import socket
import sys
import threading
import time

from support.resp import encode_command, read_command


def read_raw_reply(stream) -> bytes:
    """One reply, as the bytes that carried it."""
    line = stream.readline()
    if not line:
        raise ConnectionError("server closed")
    kind, body = line[:1], line[1:-2]
    if kind == b"$" and int(body) >= 0:
        return line + stream.read(int(body) + 2)
    if kind == b"*" and int(body) > 0:
        return line + b"".join(read_raw_reply(stream) for _ in range(int(body)))
    return line


def relay(client: socket.socket, target: int, evalsha_count, lose: int | None, burst: int | None,
          delay: float) -> None:
    with client, socket.create_connection(("127.0.0.1", target)) as server:
        from_client, from_server = client.makefile("rb"), server.makefile("rb")
        # Replies are matched to calls in order: once one is lost, all after it are.
        losing = False
        while True:
            try:
                command = read_command(from_client)
            except (ConnectionError, OSError):
                return
            if command is None:
                return
            server.sendall(encode_command(*command))
            reply = read_raw_reply(from_server)
            if command[0].upper() == b"EVALSHA":
                number = next(evalsha_count)
                if number == lose or number == burst:
                    return
                losing = losing or (burst is not None and number < burst)
            if losing:
                continue
            time.sleep(delay)
            client.sendall(reply)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--lose-evalsha", type=int)
    parser.add_argument("--lose-burst", type=int)
    parser.add_argument("--delay-ms", type=float, default=0)
    options = parser.parse_args()
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    evalsha_count = itertools.count(1)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=relay, args=(client, options.target, evalsha_count, options.lose_evalsha,
                                                     options.lose_burst, options.delay_ms / 1000),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
