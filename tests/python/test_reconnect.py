"""A connection that the server has closed is re-established before it is used."""

import pytest

NETWORK_ERROR = r"^Redis command failed \(Network error\?\)$"


def test_the_client_recovers_from_a_server_restart(restartable_redis, client, log):
    redis_client = client(restartable_redis.port, pool_size=5)
    assert redis_client.ping() == "PONG"

    restartable_redis.stop()
    with pytest.raises(RuntimeError, match=NETWORK_ERROR):
        redis_client.ping()

    restartable_redis.start()
    before = len(log.records())
    assert redis_client.ping() == "PONG"
    assert log.records()[before:] == [("debug", "Executing PING command")]

    for _ in range(5):
        assert redis_client.ping() == "PONG"
    assert restartable_redis.client_connections() == 5


def test_a_connection_closed_by_the_server_is_replaced_without_a_failed_attempt(redis, client, log):
    redis_client = client(redis.port, pool_size=2)
    redis("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
    before = len(log.records())
    assert redis_client.ping() == "PONG"
    assert redis_client.ping() == "PONG"
    assert [level for level, _ in log.records()[before:]] == ["debug", "debug"]
    assert redis.client_connections() == 2
