"""How Python values become the script methods' native arguments, for
_vorn_core and for vorn's blocking client, whose eval_sha and eval_script
take the usual arguments directly and leave every other form to the same
conversions as _vorn_core's."""

import decimal
import hashlib
import types

import pytest

import vorn

SHA = "e0e1f9fabfc9d4800c877a703b823ac0578ff8db"


@pytest.fixture(params=["_vorn_core", "vorn.Client"])
def connect(request, client):
    """Makes a client of one server with one connection: connect(port)."""
    if request.param == "_vorn_core":
        yield lambda port: client(port, pool_size=1)
        return
    made = []

    def make(port):
        made.append(vorn.Client(port=port, pool_size=1))
        return made[-1]

    make.production = True
    yield make
    for production in made:
        production.close()


@pytest.fixture
def recorded(fake_redis, connect):
    """A client on the fake server, and the keys and arguments of its last EVALSHA."""
    server = fake_redis()
    redis_client = connect(server.port)

    def last_evalsha():
        args = server.commands()[-1]
        count = int(args[2])
        return args[3:3 + count], args[3 + count:]

    return server, redis_client, last_evalsha


class Index:
    def __index__(self):
        return 11


class StrKey(str):
    pass


def made(value):
    """A table's value; a one-shot iterator is made afresh for each client."""
    return value() if isinstance(value, types.LambdaType) and value.__name__ == "<lambda>" else value


class BrokenLength:
    def __len__(self):
        raise KeyError("length")

    def __getitem__(self, index):
        raise IndexError


DICT = {"k1": "v1"}


@pytest.mark.parametrize("keys, sent", [
    (["k1", "k2"], [b"k1", b"k2"]),
    (("k1", "k2"), [b"k1", b"k2"]),
    (lambda: (key for key in ["k1", "k2"]), [b"k1", b"k2"]),
    ({"k1"}, [b"k1"]),
    (frozenset(["k1"]), [b"k1"]),
    (DICT.keys(), [b"k1"]),
    (DICT.values(), [b"v1"]),
    (lambda: map(str.upper, ["k1"]), [b"K1"]),
    ([b"a\x00b", bytearray(b"c"), StrKey("d"), "\u00e9"], [b"a\x00b", b"c", b"d", "\u00e9".encode()]),
    ((b"a\x00b", "\u00e9", "k" * 100), [b"a\x00b", "\u00e9".encode(), b"k" * 100]),
    ([], []),
], ids=["list", "tuple", "generator", "set", "frozenset", "dict keys", "dict values", "map",
        "bytes, bytearray, str subclass, non-ASCII", "bytes, non-ASCII and long keys", "empty"])
def test_accepted_key_sequences(recorded, keys, sent):
    _, redis_client, last_evalsha = recorded
    redis_client.eval_sha(SHA, made(keys), [])
    assert last_evalsha()[0] == sent


@pytest.mark.parametrize("keys", [
    "k1", b"k1", StrKey("k1"), DICT, lambda: iter(["k1"]), DICT.items(), lambda: filter(None, ["k1"]),
    lambda: zip(["k1"]), None, [1], [None], [("k1",)], ["\ud800"], 5,
], ids=["str", "bytes", "str subclass", "dict", "iterator", "dict items", "filter", "zip", "None", "int in list",
        "None in list", "tuple in list", "lone surrogate", "int"])
def test_refused_keys(recorded, keys):
    server, redis_client, _ = recorded
    with pytest.raises(TypeError, match="incompatible function arguments"):
        redis_client.eval_sha(SHA, made(keys), [])
    assert server.commands() == []


@pytest.mark.parametrize("args, sent", [
    (range(3), [b"0", b"1", b"2"]),
    ([True, False], [b"1", b"0"]),
    ([2**63 - 1, -2**63], [b"9223372036854775807", b"-9223372036854775808"]),
    ([decimal.Decimal("7.9"), Index()], [b"7", b"11"]),
    (lambda: (n * n for n in [2, 3]), [b"4", b"9"]),
], ids=["range", "bools", "64-bit extremes", "Decimal and __index__", "generator"])
def test_accepted_integer_arguments(recorded, args, sent):
    _, redis_client, last_evalsha = recorded
    redis_client.eval_sha(SHA, [], made(args))
    assert last_evalsha()[1] == sent


@pytest.mark.parametrize("args", [[1.0], [2**63], [-2**63 - 1], ["5"], [None], 5, "12"], ids=repr)
def test_refused_integer_arguments(recorded, args):
    server, redis_client, _ = recorded
    with pytest.raises(TypeError, match="incompatible function arguments"):
        redis_client.eval_sha(SHA, [], args)
    assert server.commands() == []


def test_python_errors_while_reading_a_sequence_propagate_and_send_nothing(recorded):
    server, redis_client, _ = recorded

    def failing():
        yield "k1"
        raise ValueError("generator failed")

    with pytest.raises(ValueError, match="generator failed"):
        redis_client.eval_script(SHA, "return 1", failing(), [])
    with pytest.raises(KeyError, match="length"):
        redis_client.eval_sha(SHA, BrokenLength(), [])
    assert server.commands() == []


@pytest.mark.parametrize("call", [
    lambda c: c.eval_sha(script_sha=SHA, keys=[], args=[]),
    lambda c: c.load_script(script_content="return 1"),
    lambda c: c.eval_sha(SHA, []),
    lambda c: c.load_script("return 1", "extra"),
    lambda c: c.eval_script(SHA, "return 1", [], [], "", "extra"),
    lambda c: c.ping("extra"),
], ids=["eval_sha keywords", "load_script keyword", "missing argument",
        "extra argument", "eval_script extra", "ping argument"])
def test_signature_mismatches_raise_type_error(recorded, call):
    server, redis_client, _ = recorded
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(redis_client)
    assert server.commands() == []


def test_eval_sha_takes_its_arguments_by_position_in_vorn_core_and_also_by_name_in_vorn(recorded, connect):
    server, redis_client, last_evalsha = recorded
    if getattr(connect, "production", False):
        redis_client.eval_sha(SHA, ["k1"], args=[1])
        assert last_evalsha() == ([b"k1"], [b"1"])
    else:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            redis_client.eval_sha(SHA, ["k1"], args=[1])
        assert server.commands() == []


def test_eval_script_by_keyword_with_the_default_prefix(recorded):
    _, redis_client, last_evalsha = recorded
    redis_client.eval_script(script_sha=SHA, script_content="return 1", keys=["user:1"], args=[10, 60])
    assert last_evalsha() == ([hashlib.sha256(b"user:1").hexdigest().encode()], [b"10", b"60"])


HASHED_USER = b"p:" + hashlib.sha256(b"user:1").hexdigest().encode()


@pytest.mark.parametrize("call", [
    lambda c: c.eval_script(SHA, "return 1", ["user:1"], [10, 60], "p:"),
    lambda c: c.eval_script(SHA, "return 1", ["user:1"], [10, 60], key_prefix="p:"),
    lambda c: c.eval_script(SHA.encode(), b"return 1", (b"user:1",), (10, 60), b"p:"),
    lambda c: c.eval_script(script_sha=SHA, script_content="return 1", keys=["user:1"], args=[10, 60],
                            key_prefix="p:"),
    lambda c: c.eval_script(SHA, "return 1", ["user:1"], args=[10, 60], key_prefix="p:"),
], ids=["by position", "prefix by keyword", "bytes and tuples", "all by keyword", "two by keyword"])
def test_eval_script_sends_one_command_however_its_arguments_come(recorded, call):
    _, redis_client, last_evalsha = recorded
    call(redis_client)
    assert last_evalsha() == ([HASHED_USER], [b"10", b"60"])


def test_the_result_is_a_fresh_list_of_int(fake_redis, connect):
    server = fake_redis(rules={"EVALSHA": ["*3\r\n:1\r\n:-2\r\n:9223372036854775807\r\n"]})
    result = connect(server.port).eval_sha(SHA, [], [])
    assert result == [1, -2, 9223372036854775807]
    assert type(result) is list and all(type(value) is int for value in result)


@pytest.mark.parametrize("method", ["eval_sha", "eval_script"])
def test_a_client_whose_init_never_ran_raises_type_error(method):
    unmade = vorn.Client.__new__(vorn.Client)
    arguments = {"eval_sha": (SHA, [], []), "eval_script": (SHA, "return 1", [], [])}[method]
    with pytest.raises(TypeError, match="never initialized"):
        getattr(unmade, method)(*arguments)


def test_a_digest_that_is_not_utf8_raises_unicode_decode_error(fake_redis, client):
    server = fake_redis(rules={"SCRIPT LOAD": ["$2\r\n\xff\xfe\r\n"]})
    with pytest.raises(UnicodeDecodeError):
        client(server.port, pool_size=1).load_script("return 1")
