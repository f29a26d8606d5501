"""The options every vorn client takes: checked once, in vorn.options, for the
blocking, async and cluster clients alike; URLs read strictly; a client name
on every connection; and failures to set a connection up told apart from an
outage."""

from __future__ import annotations

import asyncio
import concurrent.futures
import hashlib

import pytest

import vorn
import vorn.asyncio
from support.servers import RedisServer


def make_client(kind: str, **options):
    if kind == "cluster":
        options.pop("host", None)
        return vorn.ClusterClient(["127.0.0.1:1"], **options)
    if kind == "async":
        return vorn.asyncio.Client(**options)
    return vorn.Client(**options)


@pytest.mark.parametrize("kind", ["blocking", "async", "cluster"])
@pytest.mark.parametrize("options, message", [
    ({"db": 2**31}, "(db must be a database number|a Redis Cluster has database 0 alone)"),
    ({"retry_backoff": 1e9}, "retry_backoff is too long"),
    ({"retry_backoff": "0.1"}, "retry_backoff must be 0 or more seconds"),
    ({"breaker_cooldown": float("nan")}, "breaker_cooldown must be 0 or more seconds"),
    ({"timeout": True}, "timeout must be a positive number of seconds or None"),
    ({"log_level": "DEBUG"}, "log_level must be a logging level number"),
    ({"tls": "yes"}, "tls must be True or False"),
    ({"tls_verify": 0}, "tls_verify must be True or False"),
    ({"pool_size": 10001}, "pool_size must be between 1 and 10000"),
    ({"retry_attempts": 2**31}, "retry_attempts must be a whole number of at least 1"),
    ({"tls_ca_file": "/etc/ssl/\0ca.pem"}, "tls_ca_file must not hold a NUL character"),
    ({"client_name": "two words"}, "client_name must be printable ASCII without spaces"),
    ({"client_name": 7}, "client_name must be printable ASCII without spaces"),
    ({"log_file": "/no/such/folder/vorn.log"}, "log_file: the folder '/no/such/folder' does not exist"),
], ids=repr)
def test_impossible_options_raise_value_error_naming_the_option(kind, options, message):
    with pytest.raises(ValueError, match=f"^{message}"):
        make_client(kind, **options)


@pytest.mark.parametrize("options, message", [
    ({"host": "127.0.0.1\0evil"}, "host must not hold a NUL character"),
    ({"unix_socket": "/tmp/redis\0.sock"}, "unix_socket must not hold a NUL character"),
    ({"unix_socket": ""}, "unix_socket must be a socket path or None"),
    ({"port": 2**31}, "port must be between 1 and 65535"),
], ids=repr)
@pytest.mark.parametrize("kind", ["blocking", "async"])
def test_addresses_that_would_be_cut_or_misread_are_refused(kind, options, message):
    with pytest.raises(ValueError, match=f"^{message}"):
        make_client(kind, **options)


@pytest.mark.parametrize("nodes, message", [
    (["127.0.0.1\0evil:7000"], "host must not hold a NUL character"),
    (["127.0.0.1:70000"], "port must be between 1 and 65535"),
], ids=repr)
def test_cluster_nodes_are_checked_as_addresses(nodes, message):
    with pytest.raises(ValueError, match=f"^{message}"):
        vorn.ClusterClient(nodes)


@pytest.mark.parametrize("url, message", [
    ("redis://127.0.0.1:1/1?db=2", "names its database twice"),
    ("redis://127.0.0.1:1?db=\u0661", "bad value for 'db'"),
    ("redis://127.0.0.1:1/\u0661", "the URL's path must be a database number"),
    ("redis://127.0.0.1:1?pool_size=\u0662", "bad value for 'pool_size'"),
    ("redis://127.0.0.1:1?timeout=\u0661.5", "bad value for 'timeout'"),
], ids=repr)
def test_urls_read_strictly(url, message):
    with pytest.raises(ValueError, match=message):
        vorn.connect(url)


def test_the_url_query_may_name_the_client(redis):
    with vorn.connect(f"redis://127.0.0.1:{redis.port}?client_name=from-url") as client:
        assert client.ping() == "PONG"
        assert "name=from-url " in redis("CLIENT", "LIST").decode()


def connection_names(server: RedisServer) -> list[str]:
    """The names of the server's clients but the one that asks (which has none)."""
    lines = [line for line in server("CLIENT", "LIST").decode().splitlines() if "cmd=client|list" not in line]
    return sorted(field[len("name="):] for line in lines for field in line.split() if field.startswith("name="))


# Holds its connection for 50 ms, so that calls at once take a connection each.
SLOW = "local t = redis.call('TIME') local start = t[1] * 1e6 + t[2] " \
       "repeat t = redis.call('TIME') until t[1] * 1e6 + t[2] - start > 50000 return 1"
SLOW_SHA = hashlib.sha1(SLOW.encode()).hexdigest()


def test_every_connection_of_a_blocking_client_carries_its_name(redis):
    with vorn.Client(port=redis.port, client_name="limiter-sync", pool_size=3) as client:
        for _ in range(2):  # the second time on connections opened again
            with concurrent.futures.ThreadPoolExecutor(3) as pool:
                list(pool.map(lambda _: client.eval_script(SLOW_SHA, SLOW, [], []), range(3)))
            assert connection_names(redis) == ["limiter-sync"] * 3
            redis("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")


def test_every_connection_of_an_async_client_carries_its_name(redis, on_each_loop):
    async def main():
        async with vorn.asyncio.Client(port=redis.port, client_name="limiter-async", pool_size=2) as client:
            await asyncio.gather(*(client.eval_script(SLOW_SHA, SLOW, [], []) for _ in range(2)))
            return connection_names(redis)

    assert on_each_loop(main) == ["limiter-async"] * 2


@pytest.fixture
def password_server(tmp_path):
    server = RedisServer(tmp_path, ("--requirepass", "right"), ("right",))
    server.start()
    yield server
    server.stop()


@pytest.mark.parametrize("options, error", [
    ({"password": "wrong"}, vorn.AuthenticationError),
    ({"username": "nobody", "password": "right"}, vorn.AuthenticationError),
    ({}, vorn.AuthenticationError),  # no password: the server answers NOAUTH
    ({"password": "right", "db": 99}, vorn.ConfigurationError),
], ids=["wrong password", "unknown user", "no password", "database out of range"])
def test_a_refused_set_up_is_a_configuration_error_not_an_outage(password_server, on_each_loop, options, error):
    async def async_ping():
        async with vorn.asyncio.Client(port=password_server.port, **options) as client:
            with pytest.raises(error) as raised:
                await client.ping()
            return raised.value

    with vorn.Client(port=password_server.port, breaker_window=0.001, **options) as client:
        for _ in range(3):  # the breaker, after one failure to reach the server, would open
            with pytest.raises(error) as raised:
                client.ping()
            assert not isinstance(raised.value, (vorn.UnreachableError, vorn.ReplyTimeoutError))
    failure = on_each_loop(async_ping)
    assert not isinstance(failure, (vorn.UnreachableError, vorn.ReplyTimeoutError))
    assert issubclass(error, vorn.ConfigurationError) and issubclass(error, RuntimeError)
