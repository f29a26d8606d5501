"""The module's face: import, docstrings, the constructor's arguments and failures."""

import decimal

import pytest

import _vorn_core
from _vorn_core import RedisClient

DOCSTRINGS = {
    "__init__": "__init__(self: _vorn_core.RedisClient, host: str = '127.0.0.1', "
                "port: typing.SupportsInt = 6379, pool_size: typing.SupportsInt = 5, "
                "timeout_ms: typing.SupportsInt = 200, log_file: str = 'vorn_debug.log', "
                "enable_console_logging: bool = False) -> None\n\nInitialize Redis Connection Pool\n",
    "ping": "ping(self: _vorn_core.RedisClient) -> str\n\nThread-safe PING\n",
    "load_script": "load_script(self: _vorn_core.RedisClient, arg0: str) -> str\n\n"
                   "Cache Lua script on Redis. Returns SHA1.\n",
    "eval_sha": "eval_sha(self: _vorn_core.RedisClient, arg0: str, arg1: collections.abc.Sequence[str], "
                "arg2: collections.abc.Sequence[typing.SupportsInt]) -> list[int]\n\n"
                "Execute cached script by SHA1.\n",
    "eval_script": "eval_script(self: _vorn_core.RedisClient, script_sha: str, script_content: str, "
                   "keys: collections.abc.Sequence[str], args: collections.abc.Sequence[typing.SupportsInt], "
                   "key_prefix: str = '') -> list[int]\n\n"
                   "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). "
                   "Hashing is performed internally.\n",
}


def test_module_and_class_as_registered():
    assert _vorn_core.__doc__ == "Vorn Core: High-performance C++ Rate Limiter Engine"
    assert [name for name in vars(_vorn_core) if not name.startswith("__")] == ["RedisClient"]
    assert RedisClient.__doc__ is None
    assert RedisClient.__module__ == "_vorn_core"
    methods = [name for name in vars(RedisClient) if name in DOCSTRINGS]
    assert methods == ["__init__", "ping", "load_script", "eval_sha", "eval_script"]


@pytest.mark.parametrize("name", DOCSTRINGS)
def test_rendered_docstrings(name):
    assert getattr(RedisClient, name).__doc__ == DOCSTRINGS[name]


@pytest.mark.parametrize("arguments", [
    {"port": 6379.0},
    {"port": 2**31},
    {"port": "6379"},
    {"port": None},
    {"pool_size": 2.0},
    {"timeout_ms": -2**31 - 1},
    {"host": None},
    {"host": 127},
    {"host": "\ud800"},
    {"log_file": None},
    {"enable_console_logging": "yes"},
    {"enable_console_logging": []},
    {"timeout": 100},
], ids=repr)
def test_arguments_that_do_not_convert_raise_type_error_and_connect_nowhere(fake_redis, tmp_path, arguments):
    server = fake_redis()
    arguments = {"host": "127.0.0.1", "port": server.port, "log_file": str(tmp_path / "vorn.log"), **arguments}
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        RedisClient(**arguments)
    assert server.connections_so_far() == 0
    assert not (tmp_path / "vorn.log").exists()


def test_too_many_positional_arguments_raise_type_error(tmp_path):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        RedisClient("127.0.0.1", 1, 1, 200, str(tmp_path / "vorn.log"), False, "extra")


@pytest.mark.parametrize("pool_size, port_offset, timeout_ms, message", [
    (0, 0, 200, "pool_size must be between 1 and 10000"),
    (-1, 0, 200, "pool_size must be between 1 and 10000"),
    (-2**31, 0, 200, "pool_size must be between 1 and 10000"),
    (10001, 0, 200, "pool_size must be between 1 and 10000"),
    # 65536 more than the fake server's port would otherwise reach it.
    (2, 65536, 200, "port must be between 1 and 65535"),
    (2, None, 200, "port must be between 1 and 65535"),
    (2, 0, -5, "timeout_ms must not be negative"),
])
def test_impossible_settings_are_refused_before_logging_or_connecting(fake_redis, tmp_path, pool_size, port_offset,
                                                                      timeout_ms, message):
    server = fake_redis()
    port = 0 if port_offset is None else server.port + port_offset
    with pytest.raises(ValueError, match=f"^{message}$"):
        RedisClient("127.0.0.1", port, pool_size, timeout_ms, str(tmp_path / "vorn.log"))
    assert not (tmp_path / "vorn.log").exists()
    assert server.connections_so_far() == 0


@pytest.mark.parametrize("host, port, pool_size, timeout_ms", [
    (b"127.0.0.1", None, 2, 200),
    (bytearray(b"127.0.0.1"), None, True, 200),
    ("127.0.0.1", None, decimal.Decimal("2.9"), decimal.Decimal("200.5")),
], ids=["bytes host", "bytearray host, pool_size True", "Decimal numbers truncated"])
def test_accepted_conversions_connect(fake_redis, tmp_path, host, port, pool_size, timeout_ms):
    server = fake_redis()
    client = RedisClient(host, server.port, pool_size, timeout_ms, str(tmp_path / "vorn.log"))
    assert client.ping() == "PONG"
    assert server.connections_so_far() == int(pool_size)


def test_port_true_is_port_one(tmp_path):
    # Nothing listens on port 1: the refusal shows the value reached the connect.
    with pytest.raises(RuntimeError, match="^Redis Connection Failed: Connection refused$"):
        RedisClient(port=True, log_file=str(tmp_path / "vorn.log"))


def test_no_server_listening_fails_with_the_connect_error(tmp_path):
    from support.servers import free_port
    with pytest.raises(RuntimeError, match="^Redis Connection Failed: "):
        RedisClient("127.0.0.1", free_port(), log_file=str(tmp_path / "vorn.log"))


def test_a_refused_third_connection_closes_the_first_two(fake_redis, log):
    server = fake_redis(refuse_after=2)
    with pytest.raises(RuntimeError, match="^Redis Connection Failed: Connection refused$"):
        RedisClient("127.0.0.1", server.port, 5, 5000, str(log.path))
    assert sorted(server.wait_for("closed", 2)) == [1, 2]
    # The logger installed by the failed construction stays installed.
    assert log.records() == [("info", f"Vorn logging initialized. Writing to {log.path}")]


def test_calling_init_again_is_ignored(redis, client):
    redis_client = client(redis.port, pool_size=2)
    assert redis_client.__init__("nowhere", "not a port") is None
    assert redis_client.ping() == "PONG"
    assert redis.client_connections() == 2


def test_a_subclass_must_call_the_base_init():
    class Careless(RedisClient):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"RedisClient.__init__\(\) must be called when overriding __init__"):
        Careless()
