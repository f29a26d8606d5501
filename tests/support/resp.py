"""Just enough RESP2 for the tests: encoding commands and reading replies."""

from __future__ import annotations

import socket


def encode_command(*args: bytes | str | int) -> bytes:
    parts = [b"*%d\r\n" % len(args)]
    for arg in args:
        if isinstance(arg, int):
            arg = str(arg)
        if isinstance(arg, str):
            arg = arg.encode()
        parts.append(b"$%d\r\n%s\r\n" % (len(arg), arg))
    return b"".join(parts)


class ReplyError(Exception):
    pass


def read_reply(stream):
    """One reply from a binary file object; errors come back as ReplyError."""
    line = stream.readline()
    if not line:
        raise ConnectionError("connection closed")
    kind, body = line[:1], line[1:-2]
    if kind == b"+":
        return body.decode()
    if kind == b"-":
        return ReplyError(body.decode())
    if kind == b":":
        return int(body)
    if kind == b"$":
        length = int(body)
        if length < 0:
            return None
        data = stream.read(length + 2)
        return data[:-2]
    if kind == b"*":
        count = int(body)
        if count < 0:
            return None
        return [read_reply(stream) for _ in range(count)]
    raise ValueError(f"not a RESP reply: {line!r}")


def read_command(stream) -> list[bytes] | None:
    """One command (an array of bulk strings) as a server receives it, or
    None at the end of the stream; a stream that ends inside a command
    raises ConnectionError. `stream` is a buffered binary file (makefile("rb"))."""
    if not stream.peek(1):
        return None
    reply = read_reply(stream)
    if not isinstance(reply, list):
        raise ValueError(f"not a command: {reply!r}")
    return reply


class Connection:
    """A plain blocking connection for the tests' own look at a server."""

    def __init__(self, port: int, host: str = "127.0.0.1"):
        self._socket = socket.create_connection((host, port), timeout=10)
        self._stream = self._socket.makefile("rb")

    def __call__(self, *args):
        self._socket.sendall(encode_command(*args))
        return read_reply(self._stream)

    def close(self) -> None:
        self._stream.close()
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()
