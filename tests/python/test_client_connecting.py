"""The vorn client reaches servers as production runs them: behind a password
or an ACL user, on a unix socket, in another database, over TLS with
certificates checked both ways; and it connects again, with the whole
sequence, after the server restarts."""

from __future__ import annotations

import os
import signal
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest
import trustme

import vorn
from support.servers import RedisServer, free_port

ONE_MINUTE = vorn.GCRA(rate=5, period=60)


@dataclass
class Certificates:
    ca_file: Path
    server_cert: Path
    server_key: Path
    client_cert: Path
    client_key: Path
    other_ca_file: Path


@pytest.fixture(scope="module")
def certificates(tmp_path_factory) -> Certificates:
    folder = tmp_path_factory.mktemp("tls")
    authority, stranger = trustme.CA(), trustme.CA()
    server = authority.issue_cert("localhost", "127.0.0.1")
    client = authority.issue_cert("vorn-client")
    paths = Certificates(*(folder / name for name in (
        "ca.pem", "server.pem", "server.key", "client.pem", "client.key", "other-ca.pem")))
    authority.cert_pem.write_to_path(str(paths.ca_file))
    server.cert_chain_pems[0].write_to_path(str(paths.server_cert))
    server.private_key_pem.write_to_path(str(paths.server_key))
    client.cert_chain_pems[0].write_to_path(str(paths.client_cert))
    client.private_key_pem.write_to_path(str(paths.client_key))
    stranger.cert_pem.write_to_path(str(paths.other_ca_file))
    return paths


@dataclass
class Setup:
    """A kind of server, and how a client reaches it."""

    server_args: Callable[[Path, Certificates, int], tuple[str, ...]]
    auth: tuple[str, ...]
    url: Callable[[RedisServer, Path, int], str]
    options: Callable[[Certificates], dict] = lambda certificates: {}
    database: int = 0


SETUPS = {
    "password": Setup(
        lambda folder, certs, extra_port: ("--requirepass", "s3cret/pass"),
        ("s3cret/pass",),
        lambda server, folder, extra_port: f"redis://:s3cret%2Fpass@127.0.0.1:{server.port}"),
    "ACL user": Setup(
        lambda folder, certs, extra_port: ("--user", "default", "off", "--user", "app", "on", ">app-pass",
                                           "~*", "+@all"),
        ("app", "app-pass"),
        lambda server, folder, extra_port: f"redis://app:app-pass@127.0.0.1:{server.port}"),
    "unix socket": Setup(
        lambda folder, certs, extra_port: ("--unixsocket", str(folder / "redis.sock"), "--unixsocketperm", "700"),
        (),
        lambda server, folder, extra_port: f"unix://{folder / 'redis.sock'}"),
    "database 3": Setup(
        lambda folder, certs, extra_port: (),
        (),
        lambda server, folder, extra_port: f"redis://127.0.0.1:{server.port}/3",
        database=3),
    "TLS, client certificate, password, database 2": Setup(
        lambda folder, certs, extra_port: (
            "--tls-port", str(extra_port), "--tls-cert-file", str(certs.server_cert),
            "--tls-key-file", str(certs.server_key), "--tls-ca-cert-file", str(certs.ca_file),
            "--tls-auth-clients", "yes", "--requirepass", "tls-pass"),
        ("tls-pass",),
        lambda server, folder, extra_port: f"rediss://:tls-pass@localhost:{extra_port}/2",
        lambda certs: {"tls_ca_file": str(certs.ca_file), "tls_cert_file": str(certs.client_cert),
                       "tls_key_file": str(certs.client_key)},
        database=2),
}


def keys_in(server: RedisServer, database: int) -> int:
    return server("EVAL", "redis.call('SELECT', ARGV[1]) return redis.call('DBSIZE')", 0, database)


@pytest.mark.parametrize("name", SETUPS)
def test_checks_reach_the_server_and_survive_its_restart(name, tmp_path, certificates):
    setup = SETUPS[name]
    extra_port = free_port()
    server = RedisServer(tmp_path, setup.server_args(tmp_path, certificates, extra_port), setup.auth)
    server.start()
    try:
        with vorn.connect(setup.url(server, tmp_path, extra_port), **setup.options(certificates)) as client:
            limiter = vorn.Limiter(client, "production")
            assert limiter.hit("alice", ONE_MINUTE).remaining == 4
            assert limiter.hit("alice", ONE_MINUTE).remaining == 3
            assert keys_in(server, setup.database) == 1
            if setup.database:
                assert keys_in(server, 0) == 0

            # Nothing is kept across the restart: the counts and the scripts
            # start afresh, on connections opened with the whole sequence again.
            server.stop()
            server.start()
            assert limiter.hit("alice", ONE_MINUTE).remaining == 4
            assert keys_in(server, setup.database) == 1
    finally:
        server.stop()


@pytest.fixture
def password_server(tmp_path):
    server = RedisServer(tmp_path, ("--requirepass", "right"), ("right",))
    server.start()
    yield server
    server.stop()


@pytest.mark.parametrize("options, error, message", [
    ({"password": "wrong"}, vorn.AuthenticationError, r"^Redis Connection Failed: AUTH failed: WRONGPASS"),
    ({"username": "nobody", "password": "right"}, vorn.AuthenticationError,
     r"^Redis Connection Failed: AUTH failed: WRONGPASS"),
    ({"password": "right", "db": 99}, vorn.ConfigurationError,
     r"^Redis Connection Failed: SELECT 99 failed: ERR DB index is out of range$"),
], ids=["wrong password", "unknown user", "database out of range"])
def test_a_refused_log_in_names_the_step(password_server, options, error, message):
    with vorn.Client(port=password_server.port, **options) as client:
        for _ in range(2):
            with pytest.raises(error, match=message) as raised:
                client.ping()
            assert not isinstance(raised.value, (vorn.UnreachableError, vorn.ReplyTimeoutError))


def tls_server(folder: Path, certificates: Certificates) -> tuple[RedisServer, int]:
    """A started TLS server that asks for no client certificate, and its TLS port."""
    tls_port = free_port()
    server = RedisServer(folder, ("--tls-port", str(tls_port), "--tls-cert-file", str(certificates.server_cert),
                                  "--tls-key-file", str(certificates.server_key),
                                  "--tls-ca-cert-file", str(certificates.ca_file), "--tls-auth-clients", "no"))
    server.start()
    return server, tls_port


@pytest.fixture
def tls_port(tmp_path, certificates):
    server, port = tls_server(tmp_path, certificates)
    yield port
    server.stop()


def test_a_tls_server_that_stops_answering_is_a_reply_timeout(tmp_path, certificates):
    # Over TLS the read that the timeout cuts short ends inside OpenSSL, not in
    # a plain socket read: it is still a reply timeout, not a lost server.
    server, tls_port = tls_server(tmp_path, certificates)
    try:
        with vorn.Client(port=tls_port, tls=True, tls_ca_file=str(certificates.ca_file), timeout=0.2,
                         retry_attempts=1, breaker_window=0) as client:
            assert client.ping() == "PONG"
            os.kill(server.process.pid, signal.SIGSTOP)
            try:
                with pytest.raises(vorn.ReplyTimeoutError, match="no reply within 200 ms"):
                    client.ping()
            finally:
                os.kill(server.process.pid, signal.SIGCONT)
            assert client.ping() == "PONG"
    finally:
        server.stop()


def test_tls_refuses_a_server_its_authority_did_not_sign(tls_port, certificates):
    with vorn.connect(f"rediss://localhost:{tls_port}", tls_ca_file=str(certificates.other_ca_file)) as client:
        with pytest.raises(vorn.UnreachableError, match="TLS handshake failed: .*certificate verify failed"):
            client.ping()
    # The same server with the right authority, to show the refusal was the certificate's.
    with vorn.connect(f"rediss://localhost:{tls_port}", tls_ca_file=str(certificates.ca_file)) as client:
        assert client.ping() == "PONG"


def test_tls_refuses_a_certificate_that_names_another_server(tls_port, certificates):
    # The certificate names localhost and 127.0.0.1, not cache.example nor 127.0.0.2.
    for options in ({"host": "localhost", "tls_server_name": "cache.example"},
                    {"host": "127.0.0.1", "tls_server_name": "127.0.0.2"}):
        with vorn.Client(port=tls_port, tls=True, tls_ca_file=str(certificates.ca_file), **options) as client:
            with pytest.raises(vorn.UnreachableError, match="certificate verify failed: [Hh]ostname mismatch|"
                                                            "certificate verify failed: IP address mismatch"):
                client.ping()
    with vorn.Client(host="127.0.0.1", port=tls_port, tls=True, tls_ca_file=str(certificates.ca_file)) as client:
        assert client.ping() == "PONG"


def test_tls_files_that_cannot_be_read_are_refused_at_construction(tmp_path):
    with pytest.raises(ValueError, match="^TLS set-up failed: "):
        vorn.Client(tls=True, tls_ca_file=str(tmp_path / "missing.pem"))


def test_a_missing_unix_socket_is_unreachable(tmp_path):
    with vorn.connect(f"unix://{tmp_path / 'none.sock'}") as client:
        with pytest.raises(vorn.UnreachableError, match="No such file or directory"):
            client.ping()


def test_keyword_options_override_the_url(password_server):
    with vorn.connect(f"redis://:wrong@127.0.0.1:{password_server.port}/5", password="right", db=0) as client:
        assert client.ping() == "PONG"
        assert "right" not in repr(client)


@pytest.mark.parametrize("valkey_url, redis_url", [
    ("valkey://app:pw@cache:7000/3?timeout=0.5", "redis://app:pw@cache:7000/3?timeout=0.5"),
    ("valkeys://:pw@cache/1", "rediss://:pw@cache/1"),
])
def test_valkey_urls_read_as_redis_urls(valkey_url, redis_url):
    assert vorn.options.url_settings(valkey_url) == vorn.options.url_settings(redis_url)


@pytest.mark.parametrize("url, message", [
    ("http://127.0.0.1:1", "URL scheme must be"),
    ("valkey+cluster://127.0.0.1:1", "URL scheme must be"),
    ("redis://127.0.0.1:1/zero", "database number"),
    ("redis://127.0.0.1:1?colour=red", "unknown option"),
    ("redis://127.0.0.1:1?db=x", "bad value for 'db'"),
    ("redis://127.0.0.1:70000", "out of range"),
    ("unix://", "needs a socket path"),
    ("redis://someone@127.0.0.1:1", "a username needs a password"),
])
def test_urls_that_cannot_be_read_are_refused(url, message):
    with pytest.raises(ValueError, match=message):
        vorn.connect(url)


@pytest.mark.parametrize("options, message", [
    ({"port": 0}, "port must be between 1 and 65535"),
    ({"port": 65536}, "port must be between 1 and 65535"),
    ({"timeout": -5}, "timeout must be a positive number of seconds or None"),
    ({"timeout": 0}, "timeout must be a positive number of seconds or None"),
    ({"connect_timeout": None}, "connect_timeout must be a positive number of seconds"),
    ({"pool_size": 0}, "pool_size must be between 1 and 10000"),
    ({"db": -1}, "db must be a database number"),
    ({"retry_attempts": 0}, "retry_attempts must be a whole number of at least 1"),
    ({"breaker_cooldown": float("nan")}, "breaker_cooldown must be 0 or more seconds"),
])
def test_impossible_settings_are_refused(options, message):
    with pytest.raises(ValueError, match=message):
        vorn.Client(**options)
