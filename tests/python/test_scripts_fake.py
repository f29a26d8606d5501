"""SCRIPT LOAD, EVALSHA and the reload fallback as the server sees them,
against the fake server, which records the arguments of every command."""

import hashlib
import random

import pytest

SHA = "e0e1f9fabfc9d4800c877a703b823ac0578ff8db"
NOSCRIPT_REPLY = "-NOSCRIPT No matching script. Please use EVALSHA.\r\n"


@pytest.fixture
def fake_client(fake_redis, client):
    def make(rules=None, pool_size=2):
        server = fake_redis(rules=rules)
        return server, client(server.port, pool_size=pool_size)
    return make


@pytest.mark.parametrize("keys, args, sent", [
    ([], [], [b"0"]),
    (["k1", "k2"], [10, -5], [b"2", b"k1", b"k2", b"10", b"-5"]),
    ([], [-2**63, 2**63 - 1, 0], [b"0", b"-9223372036854775808", b"9223372036854775807", b"0"]),
    ([b"a\x00b", "\u00e9"], [], [b"2", b"a\x00b", "\u00e9".encode()]),
], ids=["nothing", "two keys two args", "64-bit extremes", "binary and non-ASCII keys"])
def test_evalsha_argument_list(fake_client, keys, args, sent):
    server, redis_client = fake_client()
    assert redis_client.eval_sha(SHA, keys, args) == [1]
    assert server.commands() == [[b"EVALSHA", SHA.encode(), *sent]]


@pytest.mark.parametrize("script", [
    "return redis.call('GET', KEYS[1])\n-- a \"quoted\"  comment\r\n\treturn 1",
    "return 4242\x00)",
], ids=["blanks, quotes, line breaks", "NUL byte"])
def test_script_load_sends_the_whole_script_as_one_argument(fake_client, log, script):
    server, redis_client = fake_client()
    digest = hashlib.sha1(script.encode()).hexdigest()
    assert redis_client.load_script(script) == digest
    assert server.commands() == [[b"SCRIPT", b"LOAD", script.encode()]]
    assert log.after_setup() == [
        ("debug", f"load_script: content_len={len(script.encode())}"),
        ("debug", f"load_script: Cached successfully. SHA={digest}"),
    ]


ARRAY_OF_EVERY_KIND = ("*7\r\n:7\r\n$2\r\n42\r\n$5\r\n12abc\r\n$3\r\nabc\r\n$20\r\n" + "9" * 20 +
                       "\r\n$-1\r\n*1\r\n:5\r\n")


@pytest.mark.parametrize("reply, result", [
    (":7\r\n", [7]),
    (":-9223372036854775808\r\n", [-2**63]),
    ("*0\r\n", []),
    (ARRAY_OF_EVERY_KIND, [7, 42, 12, 0, 0, 0, 0]),
    ("*5\r\n$4\r\n  -3\r\n$2\r\n+8\r\n+OK\r\n-ERR inside\r\n$0\r\n\r\n", [-3, 8, 0, 0, 0]),
    ("*2\r\n$20\r\n-9223372036854775808\r\n$19\r\n9223372036854775808\r\n", [-2**63, 0]),
    ("*1\r\n$5\r\n7\x00123\r\n", [7]),
], ids=["integer", "smallest integer", "empty array", "every element kind", "blanks, signs, other types",
        "range edges", "text ends at NUL"])
def test_evalsha_reply_decoding(fake_client, reply, result):
    _, redis_client = fake_client(rules={"EVALSHA": [reply]})
    assert redis_client.eval_sha(SHA, [], []) == result


@pytest.mark.parametrize("reply, message", [
    ("$3\r\nabc\r\n", "Unexpected reply type"),
    ("$-1\r\n", "Unexpected reply type"),
    ("+OK\r\n", "Unexpected reply type"),
    (NOSCRIPT_REPLY, "NOSCRIPT"),
    ("-ERR something NOSCRIPT inside\r\n", "NOSCRIPT"),
    ("-ERR user_script:1: boom\r\n", "Lua error: ERR user_script:1: boom"),
    ("-noscript lowercase\r\n", "Lua error: noscript lowercase"),
    ("CLOSE", "Redis EVALSHA command failed (Network error?)"),
])
def test_evalsha_failures_after_three_attempts(fake_client, log, reply, message):
    server, redis_client = fake_client(rules={"EVALSHA": [reply]})
    with pytest.raises(RuntimeError) as raised:
        redis_client.eval_sha(SHA, ["k"], [1])
    assert str(raised.value) == message
    assert [args[0] for args in server.commands()] == [b"EVALSHA"] * 3
    assert [level for level, _ in log.after_setup()] == ["debug", "warning", "warning", "error"]


@pytest.mark.parametrize("reply, message", [
    ("-ERR Error compiling script\r\n", "SCRIPT LOAD error: ERR Error compiling script"),
    (":1\r\n", "Unexpected reply type from SCRIPT LOAD"),
    ("*0\r\n", "Unexpected reply type from SCRIPT LOAD"),
    ("CLOSE", "Redis SCRIPT LOAD command failed (Network error?)"),
])
def test_script_load_failures_after_three_attempts(fake_client, reply, message):
    server, redis_client = fake_client(rules={"SCRIPT LOAD": [reply]})
    with pytest.raises(RuntimeError) as raised:
        redis_client.load_script("return 1")
    assert str(raised.value) == message
    assert len(server.commands()) == 3


def test_script_load_returns_a_status_reply_unchanged(fake_client):
    _, redis_client = fake_client(rules={"SCRIPT LOAD": ["+NOT-A-DIGEST\r\n"]})
    assert redis_client.load_script("return 1") == "NOT-A-DIGEST"


def test_fallback_runs_three_evalsha_then_loads_then_evalsha_with_the_callers_digest(fake_client, log):
    server, redis_client = fake_client(rules={"EVALSHA": [NOSCRIPT_REPLY] * 3 + [":5\r\n"]})
    assert redis_client.eval_script(SHA, "return 5", ["user"], [3], "rl:") == [5]
    hashed = ("rl:" + hashlib.sha256(b"user").hexdigest()).encode()
    evalsha = [b"EVALSHA", SHA.encode(), b"1", hashed, b"3"]
    assert server.commands() == [evalsha] * 3 + [[b"SCRIPT", b"LOAD", b"return 5"], evalsha]
    assert ("warning", "NOSCRIPT received, re-loading script...") in log.after_setup()


def test_a_second_noscript_reaches_the_caller_after_one_reload(fake_client):
    server, redis_client = fake_client(rules={"EVALSHA": [NOSCRIPT_REPLY]})
    with pytest.raises(RuntimeError, match="^NOSCRIPT$"):
        redis_client.eval_script(SHA, "return 5", [], [])
    assert [args[0] for args in server.commands()] == [b"EVALSHA"] * 3 + [b"SCRIPT"] + [b"EVALSHA"] * 3


@pytest.mark.parametrize("evalsha, script_load, message", [
    ("-ERR user_script:1: boom\r\n", None, "Lua error: ERR user_script:1: boom"),
    (NOSCRIPT_REPLY, "-ERR Error compiling script\r\n", "SCRIPT LOAD error: ERR Error compiling script"),
], ids=["other failure: no reload", "reload fails"])
def test_fallback_failures_pass_through(fake_client, evalsha, script_load, message):
    rules = {"EVALSHA": [evalsha]}
    if script_load:
        rules["SCRIPT LOAD"] = [script_load]
    server, redis_client = fake_client(rules=rules)
    with pytest.raises(RuntimeError) as raised:
        redis_client.eval_script(SHA, "return 5", [], [])
    assert str(raised.value) == message
    loads = [args for args in server.commands() if args[0] == b"SCRIPT"]
    assert len(loads) == (3 if script_load else 0)


def test_keys_are_replaced_by_their_prefixed_sha256(fake_client):
    generator = random.Random(20261216)
    keys = [bytes(generator.randrange(256) for _ in range(generator.choice([0, 1, 55, 56, 64, 200, 1000])))
            for _ in range(150)]
    keys += [b"user:42", b"user:42", "cl\u00e9".encode(), b"a\x00b"]
    server, redis_client = fake_client()
    for prefix in ["", "rl:"]:
        redis_client.eval_script(SHA, "return 1", keys, [1], prefix)
    sent = [args[3:-1] for args in server.commands()]
    for prefix, hashed in zip(["", "rl:"], sent):
        assert hashed == [(prefix + hashlib.sha256(key).hexdigest()).encode() for key in keys]


def test_the_debug_record_shows_counts_and_digest_never_keys_or_arguments(fake_client, log):
    _, redis_client = fake_client()
    redis_client.eval_sha(SHA, ["secret-user-key", "other"], [987654321, 5])
    redis_client.eval_script(SHA, "return 1", ["secret-user-key"], [123456789])
    text = log.path.read_text()
    assert "secret-user-key" not in text and "987654321" not in text and "123456789" not in text
    assert hashlib.sha256(b"secret-user-key").hexdigest() not in text
    assert [message for _, message in log.after_setup()] == [
        f"eval_sha: keys=2, args=2, sha={SHA}",
        f"eval_sha: keys=1, args=1, sha={SHA}",
    ]
