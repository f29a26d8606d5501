"""A connection that the server has closed is re-established before it is used
(by vorn's blocking clients once it has been idle for idle_check_after)."""

import logging
import time

import pytest

import vorn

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


def kill_connections(redis):
    redis("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")


def retried_attempts(caplog):
    return [record.message for record in caplog.records if record.message.startswith("Attempt ")]


@pytest.mark.parametrize("idle_check_after, retried", [(0, 0), (60, 1)], ids=["every time", "in steady use"])
def test_vorn_client_checks_only_a_connection_idle_long_enough(redis, caplog, idle_check_after, retried):
    """A connection that the server closed right after its last call is
    replaced before use when it is checked; unchecked, its call fails to
    reach the server once and is retried on a new connection."""
    caplog.set_level(logging.WARNING, logger="vorn.engine")
    with vorn.Client(port=redis.port, pool_size=1, idle_check_after=idle_check_after) as client:
        assert client.ping() == "PONG"
        kill_connections(redis)
        assert client.ping() == "PONG"
        assert len(retried_attempts(caplog)) == retried
        assert redis.client_connections() == 1


def test_an_unchecked_closed_connection_without_retries_raises_unreachable(redis):
    with vorn.Client(port=redis.port, pool_size=1, idle_check_after=60, retry_attempts=1) as client:
        client.ping()
        kill_connections(redis)
        with pytest.raises(vorn.UnreachableError):
            client.ping()
        assert client.ping() == "PONG"  # the failed connection is replaced


def test_a_connection_idle_past_the_interval_is_checked(redis, caplog):
    caplog.set_level(logging.WARNING, logger="vorn.engine")
    with vorn.Client(port=redis.port, pool_size=1, idle_check_after=0.05, retry_attempts=1) as client:
        client.ping()
        kill_connections(redis)
        time.sleep(0.1)
        assert client.ping() == "PONG"
        assert retried_attempts(caplog) == []
