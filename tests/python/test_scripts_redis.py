"""Scripts against a real Redis server."""

import hashlib

import pytest

COUNTER = "local n = redis.call('INCRBY', KEYS[1], ARGV[1]) return {n, tonumber(ARGV[2])}"


def sha1(script: str) -> str:
    return hashlib.sha1(script.encode()).hexdigest()


def test_load_script_returns_the_servers_digest(redis, client):
    assert client(redis.port, pool_size=1).load_script(COUNTER) == sha1(COUNTER)
    assert redis("SCRIPT", "EXISTS", sha1(COUNTER)) == [1]


def test_the_largest_integer_travels_as_a_string(redis, client):
    script = "return {1, -2, '9223372036854775807'}"
    redis_client = client(redis.port, pool_size=1)
    digest = redis_client.load_script(script)
    assert redis_client.eval_sha(digest, [], []) == [1, -2, 9223372036854775807]


def test_eval_script_hashes_and_prefixes_keys_and_counts(redis, client):
    redis_client = client(redis.port, pool_size=2)
    assert redis_client.eval_script(sha1(COUNTER), COUNTER, ["user:42"], [5, -1], "rl:") == [5, -1]
    assert redis_client.eval_script(sha1(COUNTER), COUNTER, ["user:42"], [2, 0], key_prefix="rl:") == [7, 0]
    hashed = "rl:" + hashlib.sha256(b"user:42").hexdigest()
    assert redis("KEYS", "*") == [hashed.encode()]
    assert redis("GET", hashed) == b"7"


def test_eval_script_recovers_after_the_script_cache_is_flushed(redis, client, log):
    redis_client = client(redis.port, pool_size=2)
    assert redis_client.eval_script(sha1(COUNTER), COUNTER, ["k"], [1, 0]) == [1, 0]
    redis("SCRIPT", "FLUSH")
    assert redis_client.eval_script(sha1(COUNTER), COUNTER, ["k"], [1, 0]) == [2, 0]
    assert ("warning", "NOSCRIPT received, re-loading script...") in log.records()
    assert redis("SCRIPT", "EXISTS", sha1(COUNTER)) == [1]


def test_content_that_does_not_match_the_digest_ends_with_noscript(redis, client, log):
    other = "return 2"
    with pytest.raises(RuntimeError, match="^NOSCRIPT$"):
        client(redis.port, pool_size=1).eval_script(sha1(COUNTER), other, [], [])
    # The server cached the content under its own digest; one reload only.
    assert redis("SCRIPT", "EXISTS", sha1(other), sha1(COUNTER)) == [1, 0]
    assert [m for _, m in log.records()].count("NOSCRIPT received, re-loading script...") == 1


def test_a_lua_error_is_not_taken_for_a_missing_script(redis, client, log):
    script = "return redis.call('INCR', KEYS[1], 'too', 'many')"
    redis_client = client(redis.port, pool_size=1)
    redis_client.load_script(script)
    with pytest.raises(RuntimeError, match="^Lua error: ") as raised:
        redis_client.eval_script(sha1(script), script, ["k"], [])
    assert "NOSCRIPT" not in str(raised.value)
    assert "NOSCRIPT received, re-loading script..." not in [m for _, m in log.records()]


def test_a_script_with_a_nul_byte_reaches_the_server_whole(redis, client):
    redis_client = client(redis.port, pool_size=1)
    # Cut at its NUL byte this would compile as "return 4242"; whole, it does not.
    with pytest.raises(RuntimeError, match="^SCRIPT LOAD error: "):
        redis_client.load_script("return 4242\x00)")
    assert redis("SCRIPT", "EXISTS", sha1("return 4242")) == [0]
    # One the server accepts is cached under the digest of all its bytes, and
    # runs them all: "and 3" comes after the NUL byte.
    script = "return 1\x00 and 3"
    assert redis_client.load_script(script) == sha1(script)
    assert redis_client.eval_sha(sha1(script), [], []) == [3]
