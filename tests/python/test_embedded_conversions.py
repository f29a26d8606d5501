"""The embedded engine's replies against a real redis-server's: the
conversions between Lua values and replies, the commands' replies and their
error replies, and the sandbox, each script run on both in the same test."""

from __future__ import annotations

import pytest

import vorn
from support.resp import Connection, ReplyError

SETUP = """
redis.call('HSET', KEYS[1], 'a', '1', 'b', '2')
redis.call('ZADD', KEYS[2], 1, 'x', 2.5, 'y', 0.1, 'z')
return 1
"""

# Each script runs with KEYS = {a hash, a sorted set, an absent key}.
SCRIPTS = [
    # Lua to reply
    "return 3.99", "return -3.99", "return 1e20", "return 0/0", "return 2^53 + 1",
    "return {1, 'a', true, false, nil, 5}", "return {ok = 'fine'}", "return {err = 'My Error'}",
    "return {err = 5}", "return {ok = 1, 'a'}", "return {{1, {2}}, 'x'}", "return nil", "return true",
    "return redis.error_reply('FOO bar')", "return redis.status_reply('fine')",
    # reply to Lua
    "return redis.call('HGET', KEYS[1], 'nope') == false", "return redis.call('TYPE', KEYS[1]).ok",
    "return type(redis.call('HGET', KEYS[1], 'a'))", "return redis.pcall('ZSCORE', KEYS[1], 'a').err",
    "return redis.call('ZSCORE', KEYS[2], 'z')", "return redis.call('ZRANGE', KEYS[2], 0, -1, 'WITHSCORES')",
    "return redis.call('HMGET', KEYS[1], 'a', 'nope', 'b')", "return redis.call('TIME')[1] ~= nil",
    # commands and their errors
    "return redis.call('ZSCORE', KEYS[1], 'a')", "return redis.call('HGET', KEYS[2], 'a')",
    "return redis.call('HGET', KEYS[1])", "return redis.call('NOPE', KEYS[1])",
    "return redis.call('HSET', KEYS[1], 'a', '1', 'b')",
    "return redis.call('ZADD', KEYS[2], 'abc', 'm')", "return redis.call('ZADD', KEYS[2], 'nan', 'm')",
    "return redis.call('ZADD', KEYS[2], 'NX', 'XX', 1, 'm')", "return redis.call('ZADD', KEYS[2], 'NX', 'GT', 1, 'm')",
    "return redis.call('ZADD', KEYS[2], 1, 'm', 2)", "return redis.call('ZADD', KEYS[2], 'NX', 9, 'x', 3, 'w')",
    "return redis.call('ZADD', KEYS[2], 'CH', 9, 'x', 3, 'w')",
    "return redis.call('ZCOUNT', KEYS[2], 'x', 1)", "return redis.call('ZCOUNT', KEYS[2], '(1', '+inf')",
    "return redis.call('ZRANGE', KEYS[2], 'x', 1)", "return redis.call('ZRANGE', KEYS[2], -100, 100)",
    "return redis.call('ZRANGE', KEYS[2], 0, -1, 'FOO')",
    "return redis.call('ZRANGEBYSCORE', KEYS[2], 0, 2, 'LIMIT', 'a', 1)",
    "return redis.call('ZRANGEBYSCORE', KEYS[2], 0, 2, 'WITHSCORES', 'LIMIT', 1, 5)",
    "return redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', '+inf', 'LIMIT', 1)",
    "return redis.call('ZREVRANGEBYSCORE', KEYS[2], '+inf', '(0.1', 'WITHSCORES')",
    "return redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(2.5')",
    "return {redis.call('ZREMRANGEBYRANK', KEYS[2], -2, -1), redis.call('ZRANGE', KEYS[2], 0, -1)}",
    "return redis.call('ZREMRANGEBYRANK', KEYS[2], 5, 9)", "return redis.call('ZREMRANGEBYRANK', KEYS[2], 'x', 1)",
    "return redis.call('ZREM', KEYS[2], 'x', 'q')",
    "return {redis.call('ZREM', KEYS[2], 'x', 'y', 'z'), redis.call('EXISTS', KEYS[2])}",
    "return redis.call('EXISTS', KEYS[1], KEYS[1], KEYS[3])", "return redis.call('DEL', KEYS[1], KEYS[3])",
    "return redis.call('PTTL', KEYS[1])", "return redis.call('PTTL', KEYS[3])",
    "return redis.call('PEXPIRE', KEYS[1], 'x')", "return redis.call('PEXPIRE', KEYS[3], 100)",
    "return {redis.call('PEXPIRE', KEYS[1], 0), redis.call('EXISTS', KEYS[1])}",
    "return {redis.call('PEXPIRE', KEYS[1], 100, 'NX'), redis.call('PEXPIRE', KEYS[1], 50, 'GT')}",
    "return redis.call('PEXPIRE', KEYS[1], 100, 'NX', 'XX')",
    "return redis.call('PEXPIRE', KEYS[1], 9223372036854775807)",
    "return redis.call('HGET', KEYS[1], {})", "return redis.call()", "return redis.pcall()",
    # the sandbox
    "return x", "x = 1", "rawset(_G, 'x', 1)", "string.foo = 1", "return os", "return io", "return loadfile",
    "return dofile", "return print", "return type(loadstring)", "return 1 + nil", "error('boom')",
    "error({err = 'X y'})", "return pcall(function() error('x') end)",
    "local ok, e = pcall(function() redis.call('NOPE') end) return e",
    "return select(2, pcall(redis.call, 'HGET', KEYS[2], 'a'))",
    "return redis.sha1hex('abc')",
]


def as_redis_says(reply):
    """An embedded reply in the forms of the tests' RESP reader."""
    if isinstance(reply, dict):
        return reply["ok"] if "ok" in reply else ReplyError(reply["err"])
    if isinstance(reply, list):
        return [as_redis_says(element) for element in reply]
    return reply


def comparable(reply):
    if isinstance(reply, ReplyError):
        return ("error", str(reply))
    if isinstance(reply, list):
        return [comparable(element) for element in reply]
    return reply


@pytest.fixture
def server(redis):
    with Connection(redis.port) as connection:
        yield connection


@pytest.mark.parametrize("script", SCRIPTS)
def test_replies_as_redis(server, script):
    keys = ["{t}h", "{t}z", "{t}absent"]
    memory = vorn.MemoryClient()
    assert server("EVAL", SETUP, 3, *keys) == memory.eval_raw(SETUP, keys, []) == 1
    on_server = server("EVAL", script, 3, *keys)
    in_memory = as_redis_says(memory.eval_raw(script, keys, []))
    assert comparable(in_memory) == comparable(on_server)
