"""A server that answers PING, SCRIPT LOAD and EVALSHA with random RESP: every
reply type (RESP3's too), deep nesting, empty and huge lengths, negative
lengths, bad numbers, truncated frames, garbage bytes, replies nobody asked
for, and connections closed in the middle of a reply.

    python hostile_redis.py --seed N --stats FILE

prints its port on the first line, then serves until SIGTERM, when it writes
how many replies of each kind it sent to FILE (JSON). EVALSHA of the digest
"honest" always gets ":424242": the drivers' check that a client still works.
A reply is never left incomplete on an open connection (the client would wait
for ever, as it would on a real server): a truncated frame is followed by a close.
"""

from __future__ import annotations

import argparse
import json
import random
import signal
import socket
import sys
import threading
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from support.cluster_replies import shards  # noqa: E402
from support.resp import read_command  # noqa: E402

HONEST_SHA = b"honest"
HONEST_REPLY = b":424242\r\n"
INT64 = (-2**63, 2**63 - 1)


def text(rng: random.Random, limit: int = 40) -> bytes:
    """A line without CR or LF: ASCII, other bytes, NUL and non-UTF-8 included."""
    pool = rng.choice([b"PONG OK NOSCRIPT ERR abc 0123456789 -+.", bytes(range(256))])
    return bytes(rng.choice(pool) for _ in range(rng.randrange(limit))).replace(b"\r", b"").replace(b"\n", b"")


def number_text(rng: random.Random) -> bytes:
    return rng.choice([b"42", b"-3", b"  -3", b"+8", b"12abc", b"abc", b"", b"0",
                       b"9223372036854775807", b"-9223372036854775808", b"9" * 20, b"-" + b"9" * 25,
                       b"7\x00123", str(rng.randint(*INT64)).encode()])


def bulk(data: bytes) -> bytes:
    return b"$%d\r\n%s\r\n" % (len(data), data)


def value(rng: random.Random, depth: int = 0, top: bool | None = None) -> bytes:
    """One well-framed RESP value of at most a few megabytes; `top` (by default
    at depth 0): it is a frame of its own on the stream, not inside another."""
    if top is None:
        top = depth == 0
    kinds = ["status", "error", "integer", "bulk", "number", "nil", "double", "bool", "null", "bignum", "verbatim"]
    if depth < 4:  # deeper nesting comes from nested()
        kinds += ["array", "array", "map", "set", "push"]
    kind = rng.choice(kinds)
    if kind == "status":
        return b"+" + text(rng) + b"\r\n"
    if kind == "error":
        return b"-" + rng.choice([b"", b"NOSCRIPT ", b"ERR "]) + text(rng) + b"\r\n"
    if kind == "integer":
        return b":%d\r\n" % rng.choice([0, 1, -1, *INT64, rng.randint(*INT64)])
    if kind == "bulk":
        # Big strings only at the top: an array of them would need gigabytes.
        size = rng.choice([0, 1, 40] + ([1000] if depth < 5 else []) + ([100_000, 4_000_000] if depth == 0 else []))
        return bulk(rng.randbytes(size))
    if kind == "number":
        return bulk(number_text(rng))
    if kind == "nil":
        return rng.choice([b"$-1\r\n", b"*-1\r\n"])
    if kind == "double":
        return b"," + rng.choice([b"3.14", b"-0", b"inf", b"-inf", b"nan", b"1e400", b"abc", b""]) + b"\r\n"
    if kind == "bool":
        return rng.choice([b"#t\r\n", b"#f\r\n", b"#x\r\n"])
    if kind == "null":
        return b"_\r\n"
    if kind == "bignum":
        return b"(" + rng.choice([b"3492890328409238509324850943850943825024385", b"-1", b"x"]) + b"\r\n"
    if kind == "verbatim":
        body = rng.choice([b"txt:hello", b"md:", b"abc", b""])
        return b"=%d\r\n%s\r\n" % (len(body), body)
    prefix = {"array": b"*", "map": b"%", "set": b"~", "push": b">"}[kind]
    # hiredis hands a push frame at the top to its push handler and reads on
    # for the reply proper: send one, or the client would wait for ever.
    after = b""
    while kind == "push" and top and after[:1] in (b"", b">"):
        after = value(rng, 1)
    count = rng.choice([0, 1, 2, 3, 10] + ([1000, 100_000] if depth == 0 else []))
    items = count * (2 if kind == "map" else 1)
    if items > 10:
        # Wide: a few distinct small leaves, repeated.
        leaves = [value(rng, 5) for _ in range(3)]
        body = b"".join(leaves[index % 3] for index in range(items))
    else:
        body = b"".join(value(rng, depth + 1) for _ in range(items))
    return prefix + b"%d\r\n" % count + body + after


def nested(rng: random.Random) -> bytes:
    depth = rng.choice([10, 999, 1000, 1001, 5000, 200_000, 1_000_000])
    return b"*1\r\n" * depth + value(rng, 4)


MALFORMED = [b"$-5\r\n", b"*-2\r\n", b"$abc\r\n", b":12x\r\n", b":\r\n", b"*x\r\n", b"$3\r\nabcdef\r\n",
             b"*99999999999\r\n", b"$9999999999999999999999\r\n", b":99999999999999999999\r\n",
             b"%-1\r\n", b"=2\r\nab\r\n", b"?\r\n", b"\r\n", b"\x00", b"PONG\r\n"]
# Lengths far beyond what is sent: the client must wait, then see the close.
# (hiredis allocates an array up front and frees it slot by slot: a billion
# slots cost a client about 5 s and 8 GB of address space, 100 million a tenth.)
HUGE_DECLARED = [b"$2147483647\r\nabc", b"*100000000\r\n:1\r\n", b"*4294967295\r\n", b"$1048576\r\n" + b"y" * 1000]


class Hostility:
    """Chooses the reply to one command and what happens to the connection."""

    def __init__(self, rng: random.Random, counts: Counter, lock: threading.Lock, port: int):
        self.port = port
        self.rng = rng
        self.counts = counts
        self.lock = lock

    def count(self, kind: str) -> None:
        with self.lock:
            self.counts[kind] += 1

    def reply(self, args: list[bytes]) -> tuple[bytes, bool]:
        """(bytes to send, close afterwards)."""
        if args[0].upper() == b"CLUSTER":
            # A cluster client's map, honest: every slot served by this server.
            return shards(self.port).encode(), False
        if args[0].upper() == b"EVALSHA" and len(args) > 1 and args[1] == HONEST_SHA:
            self.count("honest")
            return HONEST_REPLY, False
        if args[0].upper() == b"PING" and len(args) == 2:
            # The async client's marker after each write: echoed as Redis
            # does, so that its honest calls can succeed.
            self.count("marker echoed")
            return bulk(args[1]), False
        rng = self.rng
        roll = rng.random()
        if roll < 0.45:
            self.count("valid value")
            return value(rng), False
        if roll < 0.52:
            self.count("deep nesting")
            return nested(rng), False
        if roll < 0.60:
            self.count("unasked extra reply")
            # Shallow, but each a frame of its own: a push among them comes
            # with a reply after it.
            extra = rng.choice([value(rng, 3, top=True), text(rng) + b"\r\n"])
            return value(rng, 3, top=True) + extra, False
        if roll < 0.70:
            self.count("malformed frame")
            return rng.choice(MALFORMED), True
        if roll < 0.76:
            self.count("huge declared length")
            return rng.choice(HUGE_DECLARED), True
        if roll < 0.86:
            self.count("truncated frame")
            whole = value(rng, rng.choice([0, 3]))
            return whole[:rng.randrange(len(whole))], True
        if roll < 0.94:
            self.count("garbage bytes")
            return rng.randbytes(rng.choice([1, 10, 1000])), True
        self.count("closed without reply")
        return b"", True


def serve(connection: socket.socket, hostility: Hostility, trace) -> None:
    stream = connection.makefile("rb")
    try:
        while True:
            args = read_command(stream)
            if args is None:
                break
            reply, close = hostility.reply(args)
            if trace:
                trace(f"{connection.fileno()} {args[0]!r} close={close} {len(reply)} {reply[:120]!r}\n")
            if reply:
                connection.sendall(reply)
            if close:
                break
    except (ConnectionError, OSError, ValueError):
        pass
    finally:
        stream.close()
        connection.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--stats", required=True)
    parser.add_argument("--trace", help="a file that receives the start of every reply")
    options = parser.parse_args()

    counts: Counter = Counter()
    lock = threading.Lock()

    def write_stats(*_):
        with lock:
            Path(options.stats).write_text(json.dumps(dict(counts)))
        sys.exit(0)

    signal.signal(signal.SIGTERM, write_stats)
    trace = None
    if options.trace:
        trace_file = open(options.trace, "w", buffering=1)

        def trace(line: str) -> None:
            with lock:
                trace_file.write(line)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    print(listener.getsockname()[1], flush=True)
    number = 0
    while True:
        connection, _ = listener.accept()
        number += 1
        hostility = Hostility(random.Random(options.seed * 1_000_003 + number), counts, lock,
                              listener.getsockname()[1])
        threading.Thread(target=serve, args=(connection, hostility, trace), daemon=True).start()


if __name__ == "__main__":
    main()
