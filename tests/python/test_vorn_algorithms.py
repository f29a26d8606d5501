"""Each algorithm against a real server on the client's clock: tables of
(seconds after T0, cost) and the decision expected, window edges and bursts
included; then several limits in one call, peeks and refunds. Each runs on
every kind of client, the asyncio one included."""

import random

import pytest

import vorn
from support.algorithm_tables import NEVER, T0, TABLES  # noqa: F401
from vorn.limit import MAX_LOG_ENTRIES, MAX_UNITS
from vorn.scripts import check_script


@pytest.fixture
def limiter(on_each_client):
    """Makes limiters on each kind of client in turn: limiter(namespace="test", **options)."""
    return on_each_client.limiter


@pytest.mark.parametrize("name", TABLES)
def test_decisions_follow_the_table(limiter, name):
    limit, steps = TABLES[name]
    check = limiter()
    for (offset, cost), expected in steps:
        decision = check.hit("user:42", limit, cost, now=T0 + offset)
        seen = (decision.allowed, decision.remaining, decision.retry_after, decision.reset_after)
        assert seen == expected, f"at +{offset} s, cost {cost}"
        assert decision.limit == limit and not decision.failed_open


@pytest.mark.parametrize("name", TABLES)
def test_a_peek_counts_nothing_and_a_reset_forgets(limiter, name):
    limit, _ = TABLES[name]
    check = limiter()
    assert check.hit("user:1", limit, limit.quota, now=T0).remaining == 0
    for _ in range(3):
        peeked = check.peek("user:1", limit, now=T0)
        assert (peeked.allowed, peeked.remaining) == (False, 0)
    assert check.peek("user:1", limit, cost=0, now=T0).allowed
    check.reset("user:1", limit)
    assert check.peek("user:1", limit, limit.quota, now=T0).allowed
    assert check.hit("user:1", limit, limit.quota, now=T0).allowed


FIXED = vorn.FixedWindow(limit=5, period=60)
ONCE_A_MINUTE = vorn.GCRA(rate=1, period=60, burst=1)
LOG = vorn.SlidingLog(limit=1, period=10)


@pytest.mark.parametrize("limits, cost, denied_by, retry_after", [
    ([FIXED, ONCE_A_MINUTE], 1, ONCE_A_MINUTE, 59.0),
    ([ONCE_A_MINUTE, FIXED], 1, ONCE_A_MINUTE, 59.0),
    ([LOG, FIXED, ONCE_A_MINUTE], 1, ONCE_A_MINUTE, 59.0),  # the longest wait of the two that deny
    ([FIXED, ONCE_A_MINUTE], 5, ONCE_A_MINUTE, NEVER),  # the fixed window alone would allow it in 59 s
], ids=["second denies", "first denies", "longest wait", "one never allows"])
def test_a_hit_that_any_limit_denies_counts_against_none(limiter, limits, cost, denied_by, retry_after):
    check = limiter()
    assert check.hit("user:7", limits, now=T0).allowed
    decision = check.hit("user:7", limits, cost, now=T0 + 1)
    assert (decision.allowed, decision.denied_by, decision.retry_after) == (False, denied_by, retry_after)
    # Only the first hit was counted, in every limit: a peek tells what one more would leave.
    assert check.peek("user:7", FIXED, now=T0 + 1).remaining == 3
    if LOG in limits:
        assert check.peek("user:7", LOG, now=T0 + 1).remaining == 0


def test_an_allowed_hit_describes_the_limit_with_fewest_hits_left(limiter):
    decision = limiter().hit("user:8", [vorn.FixedWindow(10, 60), vorn.SlidingLog(3, 10)], now=T0 + 1)
    assert (decision.limit, decision.remaining) == (vorn.SlidingLog(3, 10), 2)
    assert decision.headers() == {"RateLimit-Limit": "3", "RateLimit-Remaining": "2", "RateLimit-Reset": "10"}


@pytest.mark.parametrize("limits", [[limit] for limit, _ in TABLES.values()]
                         + [[limit for limit, _ in TABLES.values()]], ids=list(TABLES) + ["all four together"])
def test_a_call_sent_again_with_its_token_counts_once(redis, client, limits):
    """The engine sends a failed EVALSHA again: if the first one ran and only
    its reply was lost, the second finds its token and counts nothing."""
    script = check_script(frozenset(limit.code for limit in limits))
    redis_client = client(redis.port, pool_size=1)
    keys = [f"key-{n}" for n in range(len(limits))]

    def send(token):
        args = [int(T0 * 1_000_000), 1, 1, token] + [n for limit in limits
                                                     for n in (limit.code, *limit.script_args, 0)]
        return redis_client.eval_script(script.sha, script.text, keys, args)

    first = send(token=1001)
    assert send(token=1001) == first  # allowed, the same limit, the same figures
    assert send(token=1003)[2] == first[2] - 1  # another hit counts


@pytest.mark.parametrize("name", TABLES)
def test_a_peek_reports_exactly_what_the_hit_then_gets(limiter, name):
    """Random costs and times, each peeked and then hit at the same moment."""
    limit, _ = TABLES[name]
    check, draw = limiter(), random.Random(name)
    offset = 0.0
    for step in range(40):
        offset += draw.choice([0, 0, 0.000001, 0.01, 0.5, 2.5, 7])
        cost = draw.choice([0, 1, 1, 1, 2, limit.quota, limit.quota + 1])
        peeked = check.peek("user:3", limit, cost, now=T0 + offset)
        hit = check.hit("user:3", limit, cost, now=T0 + offset)
        assert peeked == hit, f"step {step}: +{offset} s, cost {cost}"


def test_a_peek_of_several_limits_reports_what_the_hit_then_gets(limiter):
    limits = [limit for limit, _ in TABLES.values()]
    check, draw = limiter(), random.Random(7)
    for step in range(30):
        offset, cost = step * 0.7, draw.choice([0, 1, 2])
        assert check.peek("user:4", limits, cost, now=T0 + offset) == check.hit("user:4", limits, cost,
                                                                                now=T0 + offset), step


# limit, (offset, cost) of the hits, the refund's offset and cost, the remaining count a peek then sees
REFUNDS = {
    "gcra, part": (vorn.GCRA(rate=10, period=1, burst=5), [(0, 4)], (0, 2), 3 - 1),
    "gcra, beyond what it holds": (vorn.GCRA(rate=10, period=1, burst=5), [(0, 2)], (0, 9), 5 - 1),
    "gcra, after it refilled": (vorn.GCRA(rate=10, period=1, burst=5), [(0, 5)], (0.5, 3), 5 - 1),
    "fixed window, part": (vorn.FixedWindow(5, 10), [(1, 4)], (2, 2), 3 - 1),
    "fixed window, beyond what it holds": (vorn.FixedWindow(5, 10), [(1, 2)], (2, 9), 5 - 1),
    "fixed window, of a window gone": (vorn.FixedWindow(5, 10), [(1, 5), (11, 2)], (12, 4), 5 - 1),
    "sliding window, part": (vorn.SlidingWindow(4, 10), [(1, 4)], (2, 1), 1 - 1),
    "sliding window, into the previous window": (vorn.SlidingWindow(4, 10), [(1, 3), (11, 1)], (11, 3), 4 - 1),
    "sliding window, beyond what it holds": (vorn.SlidingWindow(4, 10), [(1, 1), (11, 1)], (11, 9), 4 - 1),
    "sliding log, part": (vorn.SlidingLog(3, 10), [(0, 1), (4, 2)], (5, 1), 1 - 1),
    "sliding log, beyond what it holds": (vorn.SlidingLog(3, 10), [(0, 1), (4, 2)], (5, 7), 3 - 1),
    "sliding log, of hits gone": (vorn.SlidingLog(3, 10), [(0, 3), (12, 1)], (12, 3), 3 - 1),
    "sliding log, the most it holds": (vorn.SlidingLog(MAX_LOG_ENTRIES, 10),
                                       [(0, MAX_UNITS)] * (MAX_LOG_ENTRIES // MAX_UNITS), (1, MAX_LOG_ENTRIES),
                                       MAX_LOG_ENTRIES - 1),
}


@pytest.mark.parametrize("name", REFUNDS)
def test_a_refund_gives_back_what_is_counted_and_no_more(limiter, name):
    limit, hits, (refund_offset, refund_cost), remaining = REFUNDS[name]
    check = limiter()
    for offset, cost in hits:
        assert check.hit("user:5", limit, cost, now=T0 + offset).allowed
    check.refund("user:5", limit, refund_cost, now=T0 + refund_offset)
    assert check.peek("user:5", limit, now=T0 + refund_offset).remaining == remaining


def test_a_refund_sent_again_with_its_token_gives_back_once(redis, client):
    limits = [limit for limit, _ in TABLES.values()]
    script = check_script(frozenset(limit.code for limit in limits))
    redis_client = client(redis.port, pool_size=1)
    keys = [f"key-{n}" for n in range(len(limits))]
    tail = [n for limit in limits for n in (limit.code, *limit.script_args, 0)]
    now = int(T0 * 1_000_000)
    assert redis_client.eval_script(script.sha, script.text, keys, [now, 2, 1, 1001, *tail])[0] == 1
    for _ in range(2):
        redis_client.eval_script(script.sha, script.text, keys, [now, 1, 2, 1003, *tail])
    peeked = [redis_client.eval_script(script.sha, script.text, [key], [now, 0, 0, 0, *tail[4 * n:4 * n + 4]])[2]
              for n, key in enumerate(keys)]
    assert peeked == [limit.quota - 1 for limit in limits]
