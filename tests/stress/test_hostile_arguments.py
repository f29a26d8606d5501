"""Hostile arguments: arbitrary Python objects for every method and the
constructor. The only outcomes allowed are a result, TypeError, ValueError,
RuntimeError or the object's own exception; never a crash; and the client
(and a second, well-behaved client) still work afterwards.

The host is only ever a loopback address and the port the test's own fake
server or a free one: no connection leaves the machine. Log files stay in the
test's temporary folder. VORN_HYPOTHESIS_EXAMPLES sets the examples per test;
VORN_STRESS_COUNTS names a file that receives the number of calls made.
"""

from __future__ import annotations

import decimal
import fractions
import hashlib
import json
import os
from collections import Counter

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vorn_core
from support.servers import free_port

EXAMPLES = int(os.environ.get("VORN_HYPOTHESIS_EXAMPLES", "150"))
CALLS: Counter = Counter()
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=False,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


class Hostile(Exception):
    """An argument's own exception: it must reach the caller unchanged."""


class Lies:
    """Set when an object has claimed an absurd length: the caller may then
    see the interpreter's OverflowError or MemoryError for that claim."""
    told = False


class RaisingLength:
    def __len__(self):
        raise Hostile("len")

    def __getitem__(self, index):
        return "k"


class LyingLength:
    def __init__(self, length):
        self.length = length

    def __len__(self):
        Lies.told = True
        return self.length

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return "k"


class RaisingItems:
    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index == 1:
            raise Hostile("item")
        return "k"


class RaisingIndex:
    def __index__(self):
        raise Hostile("index")


class IndexOf:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOf:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class RaisingBool:
    def __bool__(self):
        raise Hostile("bool")


class TextSubclass(str):
    pass


class BytesSubclass(bytes):
    pass


def raising_generator(items):
    yield from items
    raise Hostile("generator")


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(-2**63, 2**63 - 1), st.floats(),
    st.text(), st.binary(), st.binary().map(bytearray), st.just("\ud800"), st.text().map(TextSubclass),
    st.binary().map(BytesSubclass), st.complex_numbers(), st.decimals(allow_nan=False).map(decimal.Decimal),
    st.fractions().map(fractions.Fraction), st.integers().map(IndexOf), st.integers().map(IntOf),
    st.builds(RaisingIndex), st.builds(RaisingBool), st.just(int), st.just(print), st.just(object()),
    st.binary().map(memoryview),
)
sequences = st.one_of(
    st.lists(scalars, max_size=6), st.lists(scalars, max_size=6).map(tuple),
    st.lists(st.text(), max_size=6), st.lists(st.integers(-2**63, 2**63 - 1), max_size=6),
    st.lists(st.binary(max_size=100), max_size=6).map(lambda keys: [*keys, b"x" * 100_000]),
    st.frozensets(st.text(max_size=5), max_size=4), st.sets(st.integers(-5, 5), max_size=4),
    st.dictionaries(st.text(max_size=5), st.text(max_size=5), max_size=4).flatmap(
        lambda d: st.sampled_from([d, d.keys(), d.values(), d.items()])),
    st.lists(st.text(max_size=5), max_size=4).flatmap(
        lambda items: st.sampled_from([iter(items), map(str, items), zip(items), filter(None, items),
                                       (item for item in items), raising_generator(items), range(len(items))])),
    st.builds(RaisingLength), st.builds(RaisingItems),
    st.sampled_from([0, 2, 2**31, 2**62, 2**63 - 1, 2**64]).map(LyingLength),
)
anything = st.one_of(scalars, sequences)


def texts():
    return st.one_of(st.text(), st.binary(), st.binary().map(bytearray), st.text().map(TextSubclass))


def check_outcome(call):
    """Runs call: (its result or None, the outcome's name)."""
    Lies.told = False
    try:
        return call(), "value"
    except (TypeError, ValueError, RuntimeError, Hostile) as error:
        return None, type(error).__name__
    except (OverflowError, MemoryError) as error:
        if Lies.told:
            return None, f"{type(error).__name__} (absurd length)"
        raise


def still_works(client):
    assert client.ping() == "PONG"
    assert client.eval_sha("sha", ["k"], [1]) == [1]


@pytest.fixture
def server(fake_redis):
    return fake_redis()


@pytest.fixture
def good_client(server, log):
    return _vorn_core.RedisClient("127.0.0.1", server.port, pool_size=2, log_file=str(log.path))


def mostly(valid, odds: int = 3):
    """valid most of the time, anything at all otherwise. (one_of would
    flatten anything's many branches and make valid rare.)"""
    return st.integers(0, odds).flatmap(lambda pick: valid if pick < odds else anything)


key_lists = st.lists(texts(), max_size=5)
integer_lists = st.lists(st.integers(-2**63, 2**63 - 1), max_size=5)
METHODS = {
    "ping": st.one_of(st.just(()), st.lists(anything, max_size=2).map(tuple)),
    "load_script": st.tuples(mostly(texts())),
    "eval_sha": st.tuples(mostly(texts()), mostly(key_lists), mostly(integer_lists)),
    "eval_script": st.tuples(mostly(texts()), mostly(texts()), mostly(key_lists), mostly(integer_lists),
                             mostly(texts())),
}


@SETTINGS
@given(data=st.data())
def test_every_method_with_arbitrary_arguments(good_client, data):
    method = data.draw(st.sampled_from(sorted(METHODS)), label="method")
    args = data.draw(METHODS[method], label="args")
    keywords = data.draw(st.one_of(st.just({}), st.just({}), st.just({}), st.dictionaries(
        st.sampled_from(["keys", "args", "key_prefix", "script_sha", "other"]), anything, max_size=1)),
        label="keywords")
    result, outcome = check_outcome(lambda: getattr(good_client, method)(*args, **keywords))
    CALLS[outcome] += 1
    if result is not None:
        if method == "load_script":
            script = args[0].encode() if isinstance(args[0], str) else bytes(args[0])
            assert result == hashlib.sha1(script).hexdigest()
        elif method != "ping":
            assert result == [1]
    still_works(good_client)


def loopback_hosts():
    return st.sampled_from(["127.0.0.1", "::1", b"127.0.0.1", bytearray(b"127.0.0.1"), TextSubclass("127.0.0.1")])


def never_text(value) -> bool:
    return not isinstance(value, (str, bytes, bytearray))


def never_a_number(value) -> bool:
    """True for objects that no integer conversion accepts."""
    return not isinstance(value, (int, IndexOf, IntOf, decimal.Decimal, fractions.Fraction, RaisingIndex))


def number_in(allowed):
    """Keeps values that convert to no integer, or to one that allowed() accepts:
    no example dials a port of someone else's or opens thousands of connections."""
    def keep(value) -> bool:
        if never_a_number(value):
            return True
        number = value.value if isinstance(value, (IndexOf, IntOf)) else value
        return type(number) is int and allowed(number)
    return keep


@SETTINGS
@given(data=st.data())
def test_the_constructor_with_arbitrary_arguments(server, good_client, tmp_path, data):
    ports = [server.port, free_port()]
    own_ports = st.sampled_from(ports)
    host = data.draw(st.one_of(loopback_hosts(), anything.filter(never_text)), label="host")
    port = data.draw(mostly(st.one_of(own_ports, own_ports.map(IndexOf), own_ports.map(IntOf)))
                     .filter(number_in(lambda number: number in ports)), label="port")
    pool_size = data.draw(mostly(st.one_of(st.integers(1, 3), st.integers(max_value=0), st.integers(min_value=10001),
                                           st.integers(1, 3).map(IndexOf)))
                          .filter(number_in(lambda size: size <= 3 or size > 10000)),
                          label="pool_size")
    timeout_ms = data.draw(mostly(st.integers(-2**31, 2**31 - 1)), label="timeout_ms")
    log_file = data.draw(st.one_of(
        st.text(st.characters(blacklist_characters="/"), min_size=1, max_size=20).map(
            lambda name: str(tmp_path / name)),
        st.just(str(tmp_path)), st.just(str(tmp_path / "missing" / "vorn.log")),
        st.just(os.fsencode(tmp_path / "bytes.log")), anything.filter(never_text)), label="log_file")
    console = data.draw(mostly(st.booleans()), label="enable_console_logging")
    made, outcome = check_outcome(lambda: _vorn_core.RedisClient(host, port, pool_size, timeout_ms, log_file, console))
    CALLS[outcome] += 1
    if made is not None:
        still_works(made)
    still_works(good_client)


def teardown_module():
    counts_file = os.environ.get("VORN_STRESS_COUNTS")
    if counts_file:
        with open(counts_file, "a") as file:
            file.write(json.dumps(dict(CALLS)) + "\n")
