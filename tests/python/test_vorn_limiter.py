"""The limiter around the algorithms: limit definitions, keys, headers, the
server's clock, a lost reply, and the policy when the server is gone."""

import asyncio
import hashlib
import json
import re
import subprocess
import time

import pytest

import vorn
import vorn.asyncio
from support import TESTS, module_command
from support.counting_client import CountingClient
from support.servers import RedisServer
from vorn.checks import is_outage, key_prefix
from vorn.limit import EXACT_LIMIT, MAX_LOG_ENTRIES, MAX_UNITS


@pytest.mark.parametrize("make, message", [
    (lambda: vorn.GCRA(rate=0, period=1), "rate must be a positive whole number, got 0"),
    (lambda: vorn.GCRA(rate=-3, period=1), "rate must be a positive whole number, got -3"),
    (lambda: vorn.GCRA(rate=1, period=0), "period must be a positive number of seconds, got 0"),
    (lambda: vorn.GCRA(rate=1, period=-1.5), "period must be a positive number of seconds"),
    (lambda: vorn.GCRA(rate=1, period=float("nan")), "period must be a positive number of seconds"),
    (lambda: vorn.GCRA(rate=1, period=float("inf")), "period must be a positive number of seconds"),
    (lambda: vorn.GCRA(rate=1, period=1e-7), "period must be at least one microsecond"),
    (lambda: vorn.GCRA(rate=1, period=1, burst=0), "burst must be a positive whole number, got 0"),
    (lambda: vorn.GCRA(rate=2_000_000, period=1), "more than one hit per microsecond"),
    (lambda: vorn.GCRA(rate=1, period=3600 * 24 * 365, burst=200), "beyond the 2\\*\\*52"),
    (lambda: vorn.FixedWindow(limit=0, period=60), "limit must be a positive whole number, got 0"),
    (lambda: vorn.FixedWindow(limit=10, period=-60), "period must be a positive number of seconds"),
    (lambda: vorn.SlidingWindow(limit=2**52, period=60), "limit is 4503599627370496 hits, beyond the 2\\*\\*52"),
    (lambda: vorn.FixedWindow(limit=10, period=2**51 / 1e6), "period is 2251799813685248 microseconds, beyond the "
                                                             "2\\*\\*51"),
    # An entry a hit, all of a period's dropped at once.
    (lambda: vorn.SlidingLog(limit=10**7, period=60), "beyond the 10,000 hits a SlidingLog keeps"),
    (lambda: vorn.SlidingLog(limit=-1, period=1), "limit must be a positive whole number, got -1"),
], ids=lambda value: value if isinstance(value, str) else "")
def test_a_limit_out_of_range_is_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize("limit", [
    vorn.FixedWindow(100_000, 86400),
    vorn.SlidingWindow(10**9, 31 * 86400),
    vorn.FixedWindow(10**12, 366 * 86400),
    vorn.SlidingWindow(1, 2**51 / 1e6 - 1),
    vorn.SlidingLog(MAX_LOG_ENTRIES, 3600),
    vorn.Concurrency(10**9, 3600),
], ids=lambda limit: repr(limit))
def test_quotas_users_write_are_accepted_and_kept_exact(on_each_client, limit):
    check = on_each_client.limiter()
    if isinstance(limit, vorn.Concurrency):
        check.acquire("u", limit, MAX_UNITS)
        # A billion in flight is no work on the server; a billion taken by one call would be.
        assert check.peek("u", limit, MAX_UNITS).remaining == limit.quota - 2 * MAX_UNITS
        return
    for taken in range(0, limit.quota - 1, limit.max_cost):
        check.hit("u", limit, min(limit.max_cost, limit.quota - 1 - taken))
    # Exactly one left.
    assert (check.peek("u", limit, 2).allowed, check.peek("u", limit, 1).remaining) == (False, 0)


def test_a_rate_that_is_not_a_whole_number_is_a_type_error():
    with pytest.raises(TypeError):
        vorn.FixedWindow(limit=2.5, period=1)


@pytest.mark.parametrize("call, error, message", [
    (lambda check: check.hit("u", vorn.GCRA(1, 1), cost=-1), ValueError, "cost must be a whole number from 0"),
    (lambda check: check.hit("u", vorn.GCRA(1, 1), cost=EXACT_LIMIT), ValueError, "cost must be"),
    (lambda check: check.peek("u", vorn.GCRA(1, 1), cost=1.5), TypeError, None),
    (lambda check: check.hit("u", vorn.GCRA(1, 1), now=-1), ValueError, "now must be between 1970"),
    (lambda check: check.hit("u", vorn.GCRA(1, 1), now=EXACT_LIMIT / 1e6), ValueError, "now must be"),
    (lambda check: check.hit("u", vorn.GCRA(1, 1), now=float("inf")), ValueError, "now must be"),
    (lambda check: check.hit("u", []), ValueError, "a check needs at least one limit"),
    (lambda check: check.hit("u", ["10/minute"]), TypeError, "not a limit: '10/minute'"),
    (lambda check: check.hit("u", vorn.Concurrency(1, 1)), TypeError, "taken with acquire"),
    (lambda check: check.refund("u", [vorn.GCRA(1, 1), vorn.Concurrency(1, 1)]), ValueError, "release its lease"),
    (lambda check: check.refund("u", vorn.GCRA(1, 1), cost=-1), ValueError, "cost must be"),
    # An entry a unit on the server: a call's work grows with its cost.
    (lambda check: check.acquire("u", vorn.Concurrency(10**9, 60), cost=1_200_000), ValueError,
     "cost is 1200000, beyond the 1,000 a call may take of Concurrency"),
    (lambda check: check.peek("u", [vorn.GCRA(10**4, 1), vorn.SlidingLog(10**4, 60)], cost=1001), ValueError,
     "beyond the 1,000 a call may take of SlidingLog"),
], ids=["negative cost", "cost beyond 2**52", "float cost", "time before 1970", "time beyond 2**52", "no time",
        "no limit", "not a limit", "a hit of a concurrency limit", "a refund of a lease", "a negative refund",
        "a lease of a million", "a peek of a thousand and one logged hits"])
def test_bad_calls_are_refused_before_anything_is_sent(redis, client, call, error, message):
    counting = CountingClient(client(redis.port, pool_size=1))
    with pytest.raises(error, match=message):
        call(vorn.Limiter(counting))
    assert counting.evaluations == 0


def test_no_identity_reaches_a_key_name(redis, limiter):
    limits = [vorn.GCRA(10, 1), vorn.FixedWindow(10, 60), vorn.SlidingWindow(10, 60), vorn.SlidingLog(10, 60)]
    limiter("shop").hit("alice@example.com", limits)
    limiter("shop").hit("alice@example.com", vorn.FixedWindow(20, 60))
    limiter("forum").hit("alice@example.com", limits)
    names = [name.decode() for name in redis("KEYS", "*")]
    assert len(names) == 4 + 1 + 4  # every namespace, algorithm and definition apart
    # One hash tag per namespace and identity, itself a hash: every key of a
    # check lands in one Redis Cluster slot.
    layout = re.compile(r"vorn:\{([0-9a-f]{16})\}:[0-9a-f]{64}")
    assert all(layout.fullmatch(name) for name in names)
    assert len({layout.fullmatch(name).group(1) for name in names}) == 2


def test_definitions_that_mean_the_same_share_their_state(limiter):
    check = limiter()
    assert check.hit("u", [vorn.GCRA(rate=2, period=1), vorn.GCRA(rate=2, period=1.0, burst=2)]).remaining == 1
    assert check.hit("u", vorn.GCRA(rate=2, period=1, burst=2)).remaining == 0


ALLOWED = vorn.Decision(True, vorn.FixedWindow(100, 60), 99, None, 59.2)
DENIED = vorn.Decision(False, vorn.GCRA(10, 1, burst=20), 0, 0.05, 2.0)
NEVER_ALLOWED = vorn.Decision(False, vorn.SlidingLog(5, 10), 3, None, 4.5)
FAILED_OPEN = vorn.Decision(True, None, None, None, None, failed_open=True)
SHADOW_DENIED = vorn.Decision(True, vorn.FixedWindow(100, 60), 0, 3.0, 59.2, shadow_denied=True)


@pytest.mark.parametrize("decision, style, headers", [
    (ALLOWED, "ratelimit", {"RateLimit-Limit": "100", "RateLimit-Remaining": "99", "RateLimit-Reset": "60"}),
    (DENIED, "ratelimit",
     {"RateLimit-Limit": "20", "RateLimit-Remaining": "0", "RateLimit-Reset": "2", "Retry-After": "1"}),
    (NEVER_ALLOWED, "ratelimit", {"RateLimit-Limit": "5", "RateLimit-Remaining": "3", "RateLimit-Reset": "5"}),
    (FAILED_OPEN, "ratelimit", {}),
    (SHADOW_DENIED, "ratelimit", {"RateLimit-Limit": "100", "RateLimit-Remaining": "0", "RateLimit-Reset": "60"}),
    # Each policy is named after its definition, which no other limit shares.
    (ALLOWED, "structured", {"RateLimit-Policy": '"fixed-window-100-60s";q=100;w=60',
                             "RateLimit": '"fixed-window-100-60s";r=99;t=60'}),
    # A GCRA limit gives back its whole burst of 20 in 20 intervals of 0.1 s.
    (DENIED, "structured", {"RateLimit-Policy": '"gcra-20-2s";q=20;w=2', "RateLimit": '"gcra-20-2s";r=0;t=2',
                            "Retry-After": "1"}),
    (FAILED_OPEN, "structured", {}),
    (ALLOWED, "x-ratelimit", {"X-RateLimit-Limit": "100", "X-RateLimit-Remaining": "99",
                              "X-RateLimit-Reset": "1000000060"}),
    (DENIED, "x-ratelimit", {"X-RateLimit-Limit": "20", "X-RateLimit-Remaining": "0",
                             "X-RateLimit-Reset": "1000000002", "Retry-After": "1"}),
], ids=["allowed", "denied", "never allowed", "failed open", "shadow denied", "structured allowed",
        "structured denied", "structured failed open", "x allowed", "x denied"])
def test_headers_in_each_style_round_waits_up_to_whole_seconds(decision, style, headers):
    assert decision.headers(style, now=1_000_000_000.0) == headers


def test_an_unknown_header_style_is_refused():
    with pytest.raises(ValueError, match="unknown header style 'draft'"):
        ALLOWED.headers("draft")  # type: ignore[arg-type]


class ReplyingClient:
    """An engine whose check script answers with a given reply."""

    def __init__(self, reply):
        self.reply = reply

    def load_script(self, script):
        return "sha"

    def eval_script(self, *args):
        return self.reply


@pytest.mark.parametrize("reply", [[], [1, 1, 3], [1, 1, 3, -1, 5, 0, 9], [1, 0, 3, -1, 5, 0], [1, 2, 3, -1, 5, 0],
                                   [1, 1, 3, b"-1", 5, 0], None, "OK"],
                         ids=["empty", "short", "long", "no limit", "limit beyond", "bytes", "nil", "status"])
def test_a_reply_of_the_wrong_shape_raises_whatever_the_policy(reply):
    for fail_open in (False, True):
        with pytest.raises(RuntimeError, match="unexpected reply"):
            vorn.Limiter(ReplyingClient(reply), fail_open=fail_open).hit("u", vorn.GCRA(1, 1))


class UnreachableClient:
    """An engine in an outage."""

    def load_script(self, script):
        raise vorn.UnreachableError("connection refused")

    eval_script = load_script


def test_a_fail_open_limiter_reports_an_outage_once_a_second_not_once_a_check(caplog, monkeypatch):
    import vorn.checks

    clock = [1000.0]
    monkeypatch.setattr(vorn.checks.time, "monotonic", lambda: clock[0])
    limiter = vorn.Limiter(UnreachableClient(), fail_open=True)
    with caplog.at_level("WARNING", logger="vorn"):
        for _ in range(50):
            assert limiter.hit("u", vorn.GCRA(1, 1)).failed_open
        clock[0] += 1.0
        for _ in range(7):
            limiter.hit("u", vorn.GCRA(1, 1))
    reports = [record.getMessage() for record in caplog.records if "failed open" in record.getMessage()]
    assert len(reports) == 2
    assert reports[0].startswith("vorn: 1 check(s) failed open since the last report; the latest: ")
    assert reports[1].startswith("vorn: 50 check(s) failed open since the last report")


T0 = 1_000_000_800.0


def test_a_shadow_limiter_counts_but_never_denies(on_each_client):
    limit = vorn.FixedWindow(2, 60)
    shadow, enforcing = on_each_client.limiter("same", shadow=True), on_each_client.limiter("same")
    decisions = [shadow.hit("u", limit, now=T0) for _ in range(3)]
    assert [(d.allowed, d.shadow_denied, d.remaining) for d in decisions] == [
        (True, False, 1), (True, False, 0), (True, True, 0)]
    assert decisions[2].retry_after == 60.0 and decisions[2].headers() == {
        "RateLimit-Limit": "2", "RateLimit-Remaining": "0", "RateLimit-Reset": "60"}
    # What the shadow counted is what the enforced limit starts from.
    assert not enforcing.hit("u", limit, now=T0).allowed


@pytest.mark.parametrize("hits, expected", [
    # (shadow limit's allowance left, enforced limit's) -> allowed, shadow_denied, the limit described
    (0, (True, False, "enforced")),
    (3, (True, True, "shadow")),
    (5, (False, False, "enforced")),
], ids=["both allow", "only the shadow denies", "the enforced denies"])
def test_a_shadow_limit_among_others_only_reports_its_denial(on_each_client, hits, expected):
    shadow_limit, enforced = vorn.FixedWindow(3, 60, shadow=True), vorn.FixedWindow(5, 60)
    check = on_each_client.limiter()
    for _ in range(hits):
        check.hit("u", [shadow_limit, enforced], now=T0)
    decision = check.hit("u", [shadow_limit, enforced], now=T0)
    described = "shadow" if decision.limit == shadow_limit else "enforced"
    assert (decision.allowed, decision.shadow_denied, described) == expected
    # The enforced limit counted every allowed hit; the shadow one never more than it holds.
    counted = min(hits + 1, 5)
    assert check.peek("u", enforced, 0, now=T0).remaining == 5 - counted
    assert check.peek("u", vorn.FixedWindow(3, 60), 0, now=T0).remaining == max(3 - counted, 0)


@pytest.mark.parametrize("limit", [vorn.GCRA(rate=5, period=5), vorn.FixedWindow(5, 1),
                                   vorn.SlidingWindow(5, 1), vorn.SlidingLog(5, 1)], ids=lambda limit: limit.algorithm)
def test_on_the_servers_clock_a_denied_hit_fits_after_its_wait(limiter, limit):
    check = limiter()
    if isinstance(limit, (vorn.FixedWindow, vorn.SlidingWindow)):
        time.sleep(1.01 - time.time() % 1)  # the server shares this clock: the burst fits in one window
    allowed = [check.hit("u", limit) for _ in range(5)]
    assert all(d.allowed for d in allowed), allowed
    assert all(0 < d.reset_after <= 5 for d in allowed)
    denied = check.hit("u", limit)
    assert not denied.allowed and 0 < denied.retry_after <= 2
    time.sleep(denied.retry_after)
    assert check.hit("u", limit).allowed


def test_a_lost_reply_is_counted_once(redis, client):
    """The engine sends an EVALSHA again when its reply is lost; the server
    already ran it, and the hit must not count twice."""
    proxy = subprocess.Popen(module_command("lossy_proxy", "--target", redis.port, "--lose-evalsha", 2),
                             stdout=subprocess.PIPE, text=True, cwd=TESTS)
    try:
        port = int(proxy.stdout.readline())
        check = vorn.Limiter(client(port, pool_size=1))
        limit = vorn.FixedWindow(10, 3600)
        assert check.hit("u", limit).remaining == 9
        assert check.hit("u", limit).remaining == 8  # its first reply was lost
        assert check.hit("u", limit).remaining == 7
    finally:
        proxy.kill()
        proxy.wait()
        proxy.stdout.close()


def test_without_the_server_the_policy_decides(restartable_redis, client):
    redis_client = vorn.Client("127.0.0.1", restartable_redis.port, retry_attempts=1, breaker_cooldown=0.01)
    closed, open_ = vorn.Limiter(redis_client), vorn.Limiter(redis_client, fail_open=True)
    # _vorn_core's every failure is a bare RuntimeError: nothing tells an outage from a mistake.
    core_open = vorn.Limiter(client(restartable_redis.port, pool_size=1), fail_open=True)
    limit = vorn.GCRA(10, 1)
    restartable_redis.stop()

    with pytest.raises(vorn.UnreachableError):
        closed.hit("u", limit)
    for decision in (open_.hit("u", limit), open_.peek("u", limit)):
        assert (decision.allowed, decision.failed_open, decision.remaining, decision.headers()) == (
            True, True, None, {})
    with pytest.raises(vorn.UnreachableError):
        open_.reset("u", limit)
    with pytest.raises(RuntimeError):
        core_open.hit("u", limit)

    restartable_redis.start()
    for check in (closed, open_):
        decision = check.hit("u", limit)
        assert decision.allowed and not decision.failed_open and decision.remaining is not None


def test_scripts_load_when_the_limiter_is_made(limiter, log):
    check = limiter()
    check.hit("u", vorn.GCRA(10, 1))
    check.hit("u", [vorn.GCRA(10, 1), vorn.SlidingLog(5, 1)])  # a mix loads its script first
    messages = [message for _, message in log.records()]
    assert "NOSCRIPT received, re-loading script..." not in messages


def test_fail_open_covers_an_outage_and_nothing_else(on_each_client):
    """An error reply (here the server out of memory) raises whatever the
    policy, on every client; an outage (the server silent past the client's
    timeout) fails open on every client that tells one apart."""
    on_each_client.needs_servers()
    limit = vorn.GCRA(10, 1)
    failing_open = on_each_client.limiter(fail_open=True, fast_failing=True)
    assert failing_open.hit("u", limit).remaining == 9
    on_each_client.on_servers("CONFIG", "SET", "maxmemory", "1")
    try:
        with pytest.raises(RuntimeError) as refused:
            failing_open.hit("u", limit)
    finally:
        on_each_client.on_servers("CONFIG", "SET", "maxmemory", "0")
    assert not is_outage(refused.value)
    if on_each_client.kind.tells_outages:
        # Far longer than the client's timeout (0.1 s), so that a loaded
        # machine's stall between the pause and the call cannot outlast it.
        paused_until = time.monotonic() + 3.0
        on_each_client.on_servers("CLIENT", "PAUSE", "3000", "ALL")
        decision = failing_open.hit("u", limit)
        assert (decision.allowed, decision.failed_open) == (True, True)
        time.sleep(max(paused_until - time.monotonic(), 0))


CRAFTED = json.loads('"user\\ud800"')  # a lone surrogate, as JSON lets a client send it


def test_any_identity_a_str_holds_gets_a_decision_and_valid_ones_keep_their_keys(on_each_client):
    check, limit = on_each_client.limiter(fail_open=True), vorn.FixedWindow(2, 60)
    assert [check.hit(CRAFTED, limit).remaining for _ in range(2)] == [1, 0]
    assert check.hit(json.loads('"user\\udfff"'), limit).remaining == 1  # its own counter
    check.hit("alice", limit)
    on_each_client.needs_servers()
    # The layout of keys kept before (the key text's UTF-8, hashed): counters survive an upgrade.
    text = f"'test':{limit.key_text}:alice"
    expected = key_prefix("'test':", "alice") + hashlib.sha256(text.encode()).hexdigest()
    assert any(expected.encode() in keys for keys in on_each_client.on_servers("KEYS", "*"))


@pytest.fixture(scope="module")
def guarded_redis(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("guarded"), ("--requirepass", "secret"), ("secret",))
    server.start()
    yield server
    server.stop()


@pytest.mark.parametrize("options", [{"password": "wrong"}, {}, {"password": "secret", "db": 99}],
                         ids=["a wrong password", "no password", "a database out of range"])
def test_a_mistake_in_the_set_up_raises_whatever_the_policy(guarded_redis, options):
    limit = vorn.GCRA(10, 1)
    with pytest.raises(vorn.VornError) as refused:
        vorn.Limiter(vorn.Client("127.0.0.1", guarded_redis.port, **options), fail_open=True).hit("u", limit)
    assert not is_outage(refused.value)

    async def main():
        async with vorn.asyncio.Client("127.0.0.1", guarded_redis.port, **options) as client:
            return await vorn.asyncio.Limiter(client, fail_open=True).hit("u", limit)

    with pytest.raises(vorn.VornError) as refused:
        asyncio.run(main())
    assert not is_outage(refused.value)
