"""vorn.asyncio.Client against a peer that sends what was not asked: every
call gets its own reply or fails; the connection is closed, never a reply
handed to another caller."""

from __future__ import annotations

import asyncio

import pytest

import vorn
import vorn.asyncio
from support.asyncio_peer import Peer, honest

# The peer's answer to the first EVALSHA, then honest ones.
EXTRA_REPLY = b"*1\r\n:99\r\n"
PUSHES = {
    "a subscribe-like push": b">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n",
    "an invalidation push": b">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n",
}


def first_evalsha_followed_by(extra: bytes):
    def answer(args, peer):
        reply = honest(args)
        evalshas = sum(command[0] == b"EVALSHA" for command in peer.commands)
        return reply + extra if args[0] == b"EVALSHA" and evalshas == 1 else reply

    return answer


@pytest.mark.parametrize("extra", [EXTRA_REPLY, *PUSHES.values()], ids=["one reply too many", *PUSHES])
def test_six_pipelined_calls_never_take_another_callers_reply(on_each_loop, extra):
    async def main():
        async with Peer(first_evalsha_followed_by(extra)) as peer:
            async with vorn.asyncio.Client("127.0.0.1", peer.port, pool_size=1, retry_attempts=1) as client:
                outcomes = await asyncio.gather(*(client.eval_sha("echo", [], [n]) for n in range(6)),
                                                return_exceptions=True)
                after = await client.eval_sha("echo", [], [7])
            return outcomes, after, peer.connections

    outcomes, after, connections = on_each_loop(main)
    assert all(outcome == [n] or isinstance(outcome, vorn.UnreachableError)
               for n, outcome in enumerate(outcomes)), outcomes
    assert any(isinstance(outcome, vorn.UnreachableError) for outcome in outcomes)
    # The stray closed the connection; the next call opened another.
    assert (after, connections) == ([7], 2)


def test_a_greeting_before_any_command_fails_the_connection(on_each_loop):
    async def main():
        async with Peer(greeting=b"+SURPRISE\r\n") as peer:
            async with vorn.asyncio.Client("127.0.0.1", peer.port, retry_attempts=1) as client:
                with pytest.raises(vorn.UnreachableError, match="out of step"):
                    await client.ping()

    on_each_loop(main)


def test_a_reply_to_an_idle_connection_closes_it_and_later_calls_go_on(on_each_loop):
    """A reply after the last outstanding one: hiredis alone would find no
    callback for it (and abort in builds that keep its assertions)."""

    def late_reply_after_the_first_marker(args, peer):
        late = args[0] == b"PING" and len(args) > 1 and peer.connections == 1 and len(peer.commands) > 2
        return honest(args) + (b"+LATE\r\n" if late else b"")

    async def main():
        async with Peer(late_reply_after_the_first_marker) as peer:
            async with vorn.asyncio.Client("127.0.0.1", peer.port, pool_size=1) as client:
                first = await asyncio.gather(*(client.eval_sha("echo", [], [n]) for n in range(6)))
                await asyncio.sleep(0.05)
                second = await asyncio.gather(*(client.eval_sha("echo", [], [n]) for n in range(6)))
            return first, second, peer.connections

    first, second, connections = on_each_loop(main)
    assert first == second == [[n] for n in range(6)]
    assert connections == 2


def test_one_connection_carries_at_most_max_in_flight_calls(on_each_loop):
    """The peer answers only once the client has stopped sending: each batch
    it sees is what the client let out at once."""
    batches: list[int] = []

    async def main():
        pending: list[bytes] = []

        def answer(args, peer):
            pending.append(args[0])
            return b""

        async with Peer() as peer:
            peer.answer = answer
            async with vorn.asyncio.Client("127.0.0.1", peer.port, pool_size=1, max_in_flight=3) as client:
                calls = asyncio.gather(*(client.eval_sha("echo", [], [n]) for n in range(20)))
                while not calls.done():
                    await asyncio.sleep(0.05)
                    if pending:
                        batches.append(sum(name == b"EVALSHA" for name in pending))
                        # Honest replies for what came, in order.
                        sent = peer.commands[-len(pending):]
                        pending.clear()
                        peer.writer.write(b"".join(honest(args) for args in sent))
                return await calls

    assert on_each_loop(main) == [[n] for n in range(20)]
    assert max(batches) == 3


def test_an_error_reply_that_is_not_utf8_still_reaches_the_caller(on_each_loop):
    def answer(args, peer):
        return b"-ERR caf\xe9 \xff\r\n" if args[0] == b"EVALSHA" else honest(args)

    async def main():
        async with Peer(answer) as peer:
            async with vorn.asyncio.Client("127.0.0.1", peer.port) as client:
                with pytest.raises(vorn.VornError, match="ERR caf\ufffd"):
                    await asyncio.wait_for(client.eval_sha("echo", [], [1]), 5)

    on_each_loop(main)
