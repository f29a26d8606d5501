"""A RESP2 peer on the test's own event loop, for the async client's tests:
it answers each command through a function the test gives, so it can send
what a real server never would (a greeting, one reply too many, a push).

    async with Peer(answer, greeting=b"+HELLO\\r\\n") as peer:
        client = vorn.asyncio.Client("127.0.0.1", peer.port)

`answer(args, peer)` returns the bytes to send for one command (args as
bytes); `honest(args)` is a real server's answer to the commands the client
sends. `peer.connections` counts the connections accepted so far,
`peer.commands` holds every command received and `peer.writer` the latest
connection's stream, for answers sent later.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable


def honest(args: list[bytes]) -> bytes:
    """PING (with its argument echoed, as Redis does) and EVALSHA answered
    with its first argument: `*1 :n`."""
    name = args[0].upper()
    if name == b"PING":
        return b"$%d\r\n%s\r\n" % (len(args[1]), args[1]) if len(args) > 1 else b"+PONG\r\n"
    if name == b"EVALSHA":
        number_of_keys = int(args[2])
        return b"*1\r\n:%d\r\n" % int(args[3 + number_of_keys])
    return b"-ERR unknown command\r\n"


async def read_command(reader: asyncio.StreamReader) -> list[bytes] | None:
    line = await reader.readline()
    if not line:
        return None
    args = []
    for _ in range(int(line[1:-2])):
        length = int((await reader.readline())[1:-2])
        args.append((await reader.readexactly(length + 2))[:-2])
    return args


class Peer:
    def __init__(self, answer: Callable[[list[bytes], Peer], bytes] = lambda args, peer: honest(args),
                 greeting: bytes = b""):
        self.answer = answer
        self.greeting = greeting
        self.connections = 0
        self.commands: list[list[bytes]] = []
        self.port = 0
        self.writer: asyncio.StreamWriter | None = None
        self._server: asyncio.Server | None = None

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        self.writer = writer
        try:
            writer.write(self.greeting)
            while (args := await read_command(reader)) is not None:
                self.commands.append(args)
                writer.write(self.answer(args, self))
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def __aenter__(self) -> Peer:
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc) -> None:
        assert self._server is not None
        self._server.close()
