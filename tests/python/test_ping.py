"""PING against a real server and against the fake one, and the retry records it leaves."""

import re

import pytest

NETWORK_ERROR = "Redis command failed (Network error?)"


def test_ping_a_real_server(redis, client, log):
    assert client(redis.port, pool_size=2).ping() == "PONG"
    assert log.after_setup() == [("debug", "Executing PING command")]


@pytest.mark.parametrize("reply, answer", [
    ("-ERR boom\r\n", "UNKNOWN"),
    (":1\r\n", "UNKNOWN"),
    ("$4\r\nPONG\r\n", "UNKNOWN"),
    ("+HELLO\r\n", "HELLO"),
])
def test_ping_answers_any_reply_after_one_attempt(fake_redis, client, log, reply, answer):
    server = fake_redis(rules={"PING": [reply]})
    assert client(server.port, pool_size=1).ping() == answer
    assert server.commands() == [[b"PING"]]
    assert log.after_setup() == [("debug", "Executing PING command")]


def test_ping_fails_after_three_attempts_with_their_records(fake_redis, client, log):
    server = fake_redis(rules={"PING": ["CLOSE"]})
    redis_client = client(server.port, pool_size=2)
    with pytest.raises(RuntimeError, match=f"^{re.escape(NETWORK_ERROR)}$"):
        redis_client.ping()
    assert log.after_setup() == [
        ("debug", "Executing PING command"),
        ("warning", f"Attempt 1/3 failed: {NETWORK_ERROR}. Retrying in 50ms..."),
        ("warning", f"Attempt 2/3 failed: {NETWORK_ERROR}. Retrying in 100ms..."),
        ("error", f"All 3 attempts failed. Final error: {NETWORK_ERROR}"),
    ]
    assert len(server.commands()) == 3


def test_ping_recovers_on_the_second_attempt(fake_redis, client, log):
    server = fake_redis(rules={"PING": ["CLOSE", "+PONG\r\n"]})
    assert client(server.port, pool_size=2).ping() == "PONG"
    assert log.after_setup() == [
        ("debug", "Executing PING command"),
        ("warning", f"Attempt 1/3 failed: {NETWORK_ERROR}. Retrying in 50ms..."),
    ]


def test_successive_calls_rotate_through_the_pool(fake_redis, client):
    server = fake_redis()
    redis_client = client(server.port, pool_size=3)
    for _ in range(6):
        redis_client.ping()
    connections = [entry["conn"] for entry in server.entries() if entry["event"] == "command"]
    assert len(set(connections[:3])) == 3
    assert connections[3:] == connections[:3]
