"""vorn.asyncio.Client over TLS (certificates made by the test) and over a
unix socket, each against a redis-server of its own, and connect()'s URLs."""

from __future__ import annotations

import asyncio
import hashlib

import pytest
import trustme

import vorn
import vorn.asyncio
from support.servers import RedisServer, free_port


@pytest.fixture
def tls_server(tmp_path):
    authority = trustme.CA()
    certificate = authority.issue_cert("localhost", "127.0.0.1")
    authority.cert_pem.write_to_path(str(tmp_path / "ca.pem"))
    certificate.cert_chain_pems[0].write_to_path(str(tmp_path / "server.pem"))
    certificate.private_key_pem.write_to_path(str(tmp_path / "server.key"))
    tls_port = free_port()
    server = RedisServer(tmp_path, ("--tls-port", str(tls_port), "--tls-cert-file", str(tmp_path / "server.pem"),
                                    "--tls-key-file", str(tmp_path / "server.key"),
                                    "--tls-ca-cert-file", str(tmp_path / "ca.pem"), "--tls-auth-clients", "no"))
    server.start()
    yield server, tls_port, tmp_path / "ca.pem"
    server.stop()


@pytest.fixture
def unix_server(tmp_path):
    server = RedisServer(tmp_path, ("--unixsocket", str(tmp_path / "redis.sock")))
    server.start()
    yield server, tmp_path / "redis.sock"
    server.stop()


ECHO = "return {tonumber(ARGV[1])}"


async def echo_many(client):
    sha = hashlib.sha1(ECHO.encode()).hexdigest()
    return await asyncio.gather(*(client.eval_script(sha, ECHO, [], [n]) for n in range(200)))


def test_tls_with_the_right_authority_refused_with_another_or_another_name(tls_server, tmp_path, on_each_loop):
    server, tls_port, authority = tls_server
    trustme.CA().cert_pem.write_to_path(str(tmp_path / "other.pem"))

    async def main():
        async with vorn.asyncio.connect(f"rediss://localhost:{tls_port}/2", tls_ca_file=str(authority)) as client:
            replies = await echo_many(client)
            # Re-established after the server drops it: a fresh TLS handshake.
            server("CLIENT", "KILL", "TYPE", "normal")
            again = await echo_many(client)
        async with vorn.asyncio.Client("localhost", tls_port, tls=True, tls_ca_file=str(tmp_path / "other.pem"),
                                       retry_attempts=1) as refused:
            with pytest.raises(vorn.UnreachableError) as raised:
                await refused.ping()
        async with vorn.asyncio.Client("localhost", tls_port, tls=True, tls_ca_file=str(authority),
                                       tls_server_name="cache.example", retry_attempts=1) as misnamed:
            with pytest.raises(vorn.UnreachableError) as named:
                await misnamed.ping()
        return replies, again, str(raised.value), str(named.value)

    replies, again, refusal, misnamed = on_each_loop(main)
    assert replies == again == [[n] for n in range(200)]
    assert "certificate verify failed" in refusal
    assert "certificate verify failed" in misnamed


def test_a_unix_socket_and_its_url(unix_server, on_each_loop):
    server, path = unix_server

    async def main():
        async with vorn.asyncio.connect(f"unix://{path}?db=3") as client:
            return repr(client), await echo_many(client), await client.ping()

    description, replies, pong = on_each_loop(main)
    assert description == f"<vorn.asyncio.Client unix://{path}/3>"
    assert replies == [[n] for n in range(200)]
    assert pong == "PONG"


def test_a_missing_socket_is_unreachable():
    async def main():
        async with vorn.asyncio.Client(unix_socket="/nonexistent/redis.sock", retry_attempts=1) as client:
            with pytest.raises(vorn.UnreachableError, match="No such file or directory"):
                await client.ping()

    asyncio.run(main())


@pytest.mark.parametrize("options, message", [
    ({"port": 0}, "port must be between 1 and 65535"),
    ({"timeout": -1}, "timeout must be a positive number"),
    ({"pool_size": 0}, "pool_size must be between 1 and 10000"),
    ({"tls": True, "tls_ca_file": "/nonexistent/ca.pem"}, "TLS set-up failed"),
])
def test_impossible_settings_are_refused_when_made(options, message):
    with pytest.raises(ValueError, match=message):
        vorn.asyncio.Client(**{"host": "127.0.0.1", **options})
