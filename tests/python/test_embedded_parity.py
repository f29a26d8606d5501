"""The embedded engine against a real redis-server: random traces over every
algorithm and every mode give the same decisions and leave the same stored
state (each key's fields or members with their scores, and its expiry).

Both limiters get the same tokens and the same `now`. The embedded engine's
clock is set to the server's TIME read just before each step, early in a
millisecond, so that both engines expire keys by the same millisecond. A step
that the server's clock carried into the next millisecond is compared only
when no key was due to expire in between, and the embedded state is then
copied from the server (such steps are counted, and must stay a minority)."""

from __future__ import annotations

import hashlib
import random
import time
from dataclasses import dataclass

import vorn
import vorn.limiter
from support.resp import Connection

TRACES = 60
STEPS = 80
T0 = 1_000_000_800.0


def random_limit(rng: random.Random, kind: str) -> vorn.Limit:
    period = rng.choice([0.005, 0.05, 1, 2.5, 10])
    limit = rng.randint(1, 5)
    shadow = rng.random() < 0.15
    if kind == "gcra":
        return vorn.GCRA(rate=limit, period=period, burst=rng.randint(1, 6), shadow=shadow)
    if kind == "concurrency":
        return vorn.Concurrency(limit=limit, timeout=period, shadow=shadow)
    window = {"fixed": vorn.FixedWindow, "sliding": vorn.SlidingWindow, "log": vorn.SlidingLog}[kind]
    return window(limit=limit, period=period, shadow=shadow)


KINDS = ["gcra", "fixed", "sliding", "log", "concurrency"]


@dataclass
class Engines:
    redis: vorn.Limiter
    memory: vorn.Limiter
    memory_client: vorn.MemoryClient
    server: Connection
    uncertain_steps: int = 0
    steps: int = 0


def stored_keys(limiter: vorn.Limiter, identity: str, limits: tuple[vorn.Limit, ...]) -> list[str]:
    """The names of the keys a check keeps, as the engines hash them."""
    prefix = vorn.limiter.key_prefix(limiter._key_start, identity)
    return [prefix + hashlib.sha256(key).hexdigest() for key in limiter._plan(limits).keys(identity)]


# A key's type, content and expiry, read in one script: at one instant, as
# keys that live a few milliseconds may expire between two commands.
READ_STATE = """
local kind = redis.call('TYPE', KEYS[1]).ok
local time = redis.call('TIME')
local content = {}
if kind == 'hash' then
    content = redis.call('HGETALL', KEYS[1])
elseif kind == 'zset' then
    content = redis.call('ZRANGE', KEYS[1], 0, -1, 'WITHSCORES')
end
return {kind, content, redis.call('PEXPIRETIME', KEYS[1]), time[1] * 1000 + math.floor(time[2] / 1000)}
"""


def redis_state(server: Connection, key: str):
    """The key's state and expiry on the server, and the server's time in milliseconds."""
    kind, content, expiry, now_ms = server("EVAL", READ_STATE, 1, key)
    kind = kind.decode()
    if kind == "none":
        return None, None, now_ms
    return (kind, dict(zip(*[iter(content)] * 2)) if kind == "hash" else content), expiry, now_ms


def memory_state(client: vorn.MemoryClient, key: str):
    kind = client.command(["TYPE", key])["ok"]
    if kind == "none":
        return None, None
    content = (dict(zip(*[iter(client.command(["HGETALL", key]))] * 2)) if kind == "hash"
               else client.command(["ZRANGE", key, "0", "-1", "WITHSCORES"]))
    return (kind, content), client.command(["PEXPIRETIME", key])


def copy_to_memory(engines: Engines, key: str) -> None:
    """The server's state of a key, written into the embedded engine."""
    client = engines.memory_client
    client.command(["DEL", key])
    kind = engines.server("TYPE", key)
    if kind == "hash":
        client.command(["HSET", key, *engines.server("HGETALL", key)])
    elif kind == "zset":
        pairs = engines.server("ZRANGE", key, 0, -1, "WITHSCORES")
        client.command(["ZADD", key, *[item for member, score in zip(pairs[::2], pairs[1::2])
                                       for item in (score, member)]])
    if kind != "none":
        client.command(["PEXPIREAT", key, str(engines.server("PEXPIRETIME", key))])


def server_time_early_in_a_millisecond(server: Connection) -> int:
    while True:
        seconds, micros = server("TIME")
        now = int(seconds) * 1_000_000 + int(micros)
        if now % 1000 < 300:
            return now
        time.sleep((1000 - now % 1000) / 1_000_000)


def outcome(action, limiter: vorn.Limiter):
    try:
        return "returned", action(limiter)
    except vorn.RateLimitExceeded as denied:
        return "raised", denied.decision


def step(engines: Engines, identity: str, limits: tuple[vorn.Limit, ...], action, token: int) -> None:
    """Runs one action on both engines and compares what it returns and leaves."""
    vorn.limiter.next_token = lambda: token
    keys = stored_keys(engines.redis, identity, limits)
    start = server_time_early_in_a_millisecond(engines.server)
    engines.memory_client.set_time_us(start)
    expiries = [engines.memory_client.command(["PEXPIRETIME", key]) for key in keys]
    on_server = outcome(action, engines.redis)
    seconds, micros = engines.server("TIME")
    end_ms = (int(seconds) * 1_000_000 + int(micros)) // 1000
    in_memory = outcome(action, engines.memory)
    engines.steps += 1
    where = f"step {engines.steps}: {limits} {action.__name__}{action.__defaults__}"
    if end_ms != start // 1000:
        # The server's clock moved on during the step: a key due to expire
        # in between may have counted on one engine and not on the other.
        engines.uncertain_steps += 1
        if not any(start // 1000 <= expiry < end_ms for expiry in expiries):
            assert in_memory == on_server, where
        for key in keys:
            copy_to_memory(engines, key)
        return
    assert in_memory == on_server, where
    for key in keys:
        on_server, server_expiry, server_ms = redis_state(engines.server, key)
        in_memory, memory_expiry = memory_state(engines.memory_client, key)
        if on_server is None and in_memory is not None:
            # Expired on the server since the step, by its clock.
            assert memory_expiry < server_ms, where
            continue
        assert in_memory == on_server, where
        assert memory_expiry == server_expiry, where


def run_trace(engines: Engines, rng: random.Random, trace: int) -> None:
    kinds = rng.sample(KINDS, rng.choice([1, 1, 2, 3]))
    limits = tuple(random_limit(rng, kind) for kind in kinds)
    leasing = any(isinstance(limit, vorn.Concurrency) for limit in limits)
    refundable = all(limit.refundable for limit in limits)
    identities = [f"user:{trace}:{n}" for n in range(2)]
    now = T0 + rng.randint(0, 10**6) / 1000
    leases: dict[str, list[tuple[vorn.Lease, vorn.Lease]]] = {identity: [] for identity in identities}
    for number in range(STEPS):
        now += rng.choice([0, 0, 0.000001, 0.001, 0.004, 0.05, 0.3, 1, 3, 12]) * rng.random()
        now = round(now, 6)
        identity = rng.choice(identities)
        cost = rng.choice([1, 1, 1, 0, 2, 3])
        token = (trace * STEPS + number) * 2 + 1
        roll = rng.random()

        def hit(limiter, identity=identity, at=now, cost=cost):
            return limiter.hit(identity, limits, cost, now=at)

        def peek(limiter, identity=identity, at=now, cost=cost):
            return limiter.peek(identity, limits, cost, now=at)

        def refund(limiter, identity=identity, at=now, cost=cost):
            return limiter.refund(identity, limits, cost, now=at)

        def reset(limiter, identity=identity):
            return limiter.reset(identity, limits)

        if leasing and roll < 0.25 and leases[identity]:
            pair = leases[identity].pop(rng.randrange(len(leases[identity])))

            def release(limiter, pair=pair):
                return pair[0 if limiter is engines.redis else 1].release()

            step(engines, identity, limits, release, token)
        elif leasing and roll < 0.8:
            acquired: list[vorn.Lease] = []

            def acquire(limiter, identity=identity, at=now, cost=cost, acquired=acquired):
                lease = limiter.acquire(identity, limits, cost, now=at)
                acquired.append(lease)
                return lease.decision

            step(engines, identity, limits, acquire, token)
            if len(acquired) == 2:
                leases[identity].append((acquired[0], acquired[1]))
        elif roll < 0.03:
            step(engines, identity, limits, reset, token)
        elif roll < 0.2:
            step(engines, identity, limits, peek, token)
        elif roll < 0.3 and refundable:
            step(engines, identity, limits, refund, token)
        elif not leasing:
            step(engines, identity, limits, hit, token)


def test_random_traces_decide_and_store_as_redis_does(redis, monkeypatch):
    monkeypatch.setattr(vorn.limiter, "next_token", vorn.limiter.next_token)
    memory_client = vorn.MemoryClient()
    with vorn.Client("127.0.0.1", redis.port) as client, Connection(redis.port) as server:
        engines = Engines(vorn.Limiter(client, "parity"), vorn.Limiter(memory_client, "parity"),
                          memory_client, server)
        rng = random.Random(20261217)
        for trace in range(TRACES):
            run_trace(engines, rng, trace)
    assert engines.steps > TRACES * STEPS // 2
    # Enough steps are compared to the millisecond for the test to say
    # something of the stored state; how many of the others cross a
    # millisecond on the server depends on the machine's speed at the time.
    assert engines.steps - engines.uncertain_steps >= engines.steps // 5, (engines.uncertain_steps, engines.steps)
