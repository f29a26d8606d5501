"""The deny cache: denials answered in-process until their wait ends, never
an allowance the server would refuse, and a bounded memory."""

import random

import pytest

import vorn
from support.counting_client import CountingClient
from vorn.deny_cache import DenyKey

T0 = 1_000_000_800.0
LIMITS = {
    "gcra": [vorn.GCRA(rate=5, period=1, burst=3)],
    "fixed window": [vorn.FixedWindow(4, 2)],
    "sliding window": [vorn.SlidingWindow(4, 2)],
    "sliding log": [vorn.SlidingLog(3, 2)],
    "two limits": [vorn.GCRA(rate=10, period=1, burst=4), vorn.SlidingLog(6, 3)],
}


@pytest.mark.parametrize("name", LIMITS)
def test_on_random_traces_the_cache_decides_as_the_server_does(redis, client, name):
    """The same trace of identities, costs and times through a limiter with
    the cache and one without, each in a namespace of its own."""
    engine = client(redis.port, pool_size=1)
    cached_engine = CountingClient(engine)
    plain = vorn.Limiter(engine, "plain")
    cached = vorn.Limiter(cached_engine, "cached", deny_cache=vorn.DenyCache(max_entries=2))
    draw, offset = random.Random(name), 0.0
    for step in range(300):
        offset += draw.choice([0, 0, 0, 0.001, 0.05, 0.3, 1.1])
        identity, cost = f"user:{draw.randrange(3)}", draw.choice([1, 1, 1, 2, 3])
        expected = plain.hit(identity, LIMITS[name], cost, now=T0 + offset)
        seen = cached.hit(identity, LIMITS[name], cost, now=T0 + offset)
        assert seen.allowed == expected.allowed, f"step {step}: {identity}, cost {cost} at +{offset:.3f} s"
        if not seen.allowed and expected.retry_after is not None:
            # The wait of a smaller cost denied before: a lower bound of this one's.
            assert seen.retry_after <= expected.retry_after + 1e-6
    assert cached_engine.evaluations < 300  # some denials never reached the server


def test_a_flood_of_denied_hits_reaches_the_server_once_per_wait(redis, client):
    counting = CountingClient(client(redis.port, pool_size=1))
    check = vorn.Limiter(counting, deny_cache=True)
    limit = vorn.GCRA(rate=1, period=10)
    assert check.hit("flood", limit, now=T0).allowed
    denials = [check.hit("flood", limit, now=T0 + 0.001 * n) for n in range(1, 1000)]
    assert not any(d.allowed for d in denials) and counting.evaluations == 2
    assert denials[-1].retry_after == pytest.approx(10 - 0.999)
    assert not check.hit("flood", limit, cost=2, now=T0 + 1).allowed  # a larger cost: still denied
    assert counting.evaluations == 2
    assert check.hit("flood", limit, cost=0, now=T0 + 1).allowed  # a smaller cost asks the server
    assert check.hit("flood", limit, now=T0 + 10).allowed  # the wait is over: the server decides
    assert counting.evaluations == 4


def test_a_reset_here_is_seen_at_once_and_one_elsewhere_when_the_wait_ends(on_each_client):
    limit = vorn.FixedWindow(1, 60)
    here, elsewhere = on_each_client.limiter("same", deny_cache=True), on_each_client.limiter("same")
    assert here.hit("u", limit, now=T0).allowed
    assert not here.hit("u", limit, now=T0 + 1).allowed
    elsewhere.reset("u", limit)
    assert not here.hit("u", limit, now=T0 + 2).allowed  # the one thing the cache gets wrong
    here.reset("u", limit)
    assert here.hit("u", limit, now=T0 + 2).allowed


def test_the_cache_keeps_the_most_recently_used_denials():
    cache = vorn.DenyCache(max_entries=2)
    denial = vorn.Decision(False, vorn.GCRA(1, 1), 0, 5.0, 5.0)
    key = {identity: DenyKey("'api':", identity, "limits", True) for identity in "abc"}
    for identity in "abc":
        cache.remember(key[identity], 1, 0.0, denial)
        cache.lookup(key["a"], 1, 0.0)
    assert len(cache) == 2
    assert cache.lookup(key["b"], 1, 1.0) is None
    assert cache.lookup(key["a"], 1, 1.0).retry_after == 4.0
    assert cache.lookup(key["c"], 1, 5.0) is None and len(cache) == 1  # expired entries leave
    assert cache.lookup(key["a"], 1, -1.0) is None  # a clock set back cannot count the wait down
    with pytest.raises(ValueError):
        vorn.DenyCache(max_entries=0)


def test_one_cache_shared_by_two_namespaces_answers_each_for_its_own(on_each_client):
    cache, limit = vorn.DenyCache(), vorn.FixedWindow(1, 60)
    api, admin = (on_each_client.limiter(namespace, deny_cache=cache) for namespace in ("api", "admin"))
    assert api.hit("u", limit, now=T0).allowed and not api.hit("u", limit, now=T0).allowed
    assert admin.hit("u", limit, now=T0).allowed
    admin.reset("u", limit)  # forgets admin's denials, not api's
    assert not api.hit("u", limit, now=T0 + 1).allowed and len(cache) == 1


def test_a_denial_at_a_given_time_never_answers_a_check_on_the_servers_clock(on_each_client):
    check, limit = on_each_client.limiter(deny_cache=True), vorn.FixedWindow(1, 60)
    check.hit("u", limit, now=T0)
    assert not check.hit("u", limit, now=T0 + 1).allowed  # remembered until T0 + 60, on the caller's clock
    # The server's clock is years later: a new window.
    assert check.hit("u", limit).allowed


def test_under_a_window_opened_by_a_clock_an_hour_ahead_a_denial_lasts_until_that_window_ends(on_each_client):
    limit = vorn.FixedWindow(2, 10)
    ahead, here = on_each_client.limiter(), on_each_client.limiter(deny_cache=True)
    assert ahead.hit("u", limit, 2, now=T0 + 3601).allowed  # 9 s before its window ends
    for offset in (1, 1.5):
        denied = here.hit("u", limit, now=T0 + offset)
        assert not denied.allowed and 7 < denied.retry_after <= 9, offset
