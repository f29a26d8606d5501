"""The limiter on a real Redis Cluster of three primaries with one replica
each, started by the tests: checks exactly as on a single server for
identities spread over every primary, a primary killed under load, and slots
moved under load."""

from __future__ import annotations

import logging
import multiprocessing
import random
import threading
import time
from collections import defaultdict

import pytest

import vorn
from support.algorithm_tables import T0, TABLES
from support.cluster import PrivateCluster
from support.forks import run_children, wrong_answers
from support.resp import Connection
from vorn.limiter import key_prefix

NAMESPACE = "cluster"


@pytest.fixture
def cluster(shared_cluster):
    """The session's cluster, shared by the tests that leave its shape alone."""
    return shared_cluster()


@pytest.fixture
def own_cluster(tmp_path):
    """A cluster of the test's own, to kill nodes in or move slots of."""
    private = PrivateCluster(tmp_path)
    private.start()
    yield private
    private.stop()


def ask(node, *args):
    """One command on a connection of the test's own, its reply decoded."""
    with Connection(node.port) as connection:
        return connection(*args)


def slot_of(cluster: PrivateCluster, identity: str) -> int:
    """The slot of an identity's keys, as the cluster itself computes it."""
    return ask(cluster.nodes[0], "CLUSTER", "KEYSLOT", key_prefix(repr(NAMESPACE) + ":", identity))


def primary_of_slots(cluster: PrivateCluster) -> dict[int, int]:
    """slot -> port of the primary serving it."""
    owners = {}
    for row in cluster.listing():
        if row["primary"] and not row["failed"]:
            for text in row["slots"]:
                if not text.startswith("["):  # skip slots being imported or migrated
                    first, _, last = text.partition("-")
                    owners.update((slot, row["port"]) for slot in range(int(first), int(last or first) + 1))
    return owners


@pytest.mark.parametrize("name", TABLES)
def test_each_algorithm_decides_as_its_table_for_identities_on_every_primary(cluster, name):
    limit, steps = TABLES[name]
    identities = [f"{name}-user-{n}" for n in range(24)]
    owners = primary_of_slots(cluster)
    assert len({owners[slot_of(cluster, identity)] for identity in identities}) == 3
    with vorn.connect(cluster.url) as client:
        check = vorn.Limiter(client, NAMESPACE)
        for (offset, cost), expected in steps:
            for identity in identities:
                decision = check.hit(identity, limit, cost, now=T0 + offset)
                seen = (decision.allowed, decision.remaining, decision.retry_after, decision.reset_after)
                assert seen == expected, f"{identity} at +{offset} s, cost {cost}"


def test_multi_limit_checks_match_a_single_server_decision_for_decision(cluster, redis):
    """A random run of checks of several limits at once, the same on the
    cluster (scripts flushed from every primary halfway) and on one server."""
    pool = [limit for limit, _ in TABLES.values()] + [vorn.FixedWindow(7, 30), vorn.GCRA(rate=3, period=2, burst=5)]
    chooser = random.Random(11)
    run = [(f"user-{chooser.randrange(40)}", chooser.sample(pool, chooser.randint(2, 4)),
            chooser.randint(0, 3), T0 + step * 0.37) for step in range(600)]
    with vorn.connect(cluster.url) as on_cluster, vorn.Client("127.0.0.1", redis.port) as on_server:
        decisions = []
        for client in (on_cluster, on_server):
            check = vorn.Limiter(client, NAMESPACE)
            made = []
            for step, (identity, limits, cost, now) in enumerate(run):
                if client is on_cluster and step == len(run) // 2:
                    for primary in cluster.primaries():
                        primary("SCRIPT", "FLUSH")
                decision = check.hit(identity, limits, cost, now=now)
                made.append((decision.allowed, decision.limit, decision.remaining, decision.retry_after,
                             decision.reset_after, decision.failed_open))
            decisions.append(made)
    assert decisions[0] == decisions[1]
    assert sum(allowed for allowed, *_ in decisions[0]) not in (0, len(run))
    assert all(int(primary.info("INFO keyspace").get("db0", "keys=0").split(",")[0][5:]) > 0
               for primary in cluster.primaries())


def test_ping_and_the_script_cache_reach_every_primary(cluster):
    with vorn.ClusterClient(cluster.seeds[:1]) as client:
        assert client.ping() == "PONG"
        sha = client.load_script("return 'loaded everywhere'")
        assert all(ask(primary, "SCRIPT", "EXISTS", sha) == [1] for primary in cluster.primaries())


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_children_get_their_own_replies_while_the_parent_keeps_calling(cluster):
    with vorn.connect(cluster.url, pool_size=2) as client:
        assert wrong_answers(client, 0, 10) == 0
        stop, parent_wrong = threading.Event(), []

        def keep_calling():
            while not stop.is_set():
                parent_wrong.append(wrong_answers(client, 0, 20))

        busy = threading.Thread(target=keep_calling)
        busy.start()
        try:
            reports = run_children(client)
        finally:
            stop.set()
            busy.join()
        assert reports == [0] * len(reports) and sum(parent_wrong) == 0


def load(url, namespace, identities, limits, generation_seconds, ready, stop, results):
    """One process: hits random identities until told to stop, noting each
    answer or failure with the times (time.monotonic, the same clock in every
    process) the call began and ended. With generation_seconds, an identity's
    name takes the number of the period of that length in which the call
    began: fresh counts every period."""
    logging.getLogger("vorn").setLevel(logging.CRITICAL)  # the failures are counted, not printed
    check = vorn.Limiter(vorn.connect(url), namespace)
    chooser = random.Random()
    answers = []
    while not stop.is_set():
        began = time.monotonic()
        identity = chooser.choice(identities)
        if generation_seconds:
            identity += f"@{int(began / generation_seconds)}"
        try:
            decision = check.hit(identity, limits, now=T0)
            answers.append((began, time.monotonic(), identity, decision.allowed, decision.remaining))
        except vorn.VornError as error:
            answers.append((began, time.monotonic(), identity, None, str(error)))
        if len(answers) == 1:
            ready.put(True)
    results.put(answers)


def run_load(cluster, identities, limits, during, then_seconds, generation_seconds=None, processes=3):
    """Runs `load` in several processes; once each has had an answer, calls
    during(), then lets them run `then_seconds` more. Returns during()'s
    result and every answer in order."""
    context = multiprocessing.get_context("spawn")
    ready, stop, results = context.Queue(), context.Event(), context.Queue()
    workers = [context.Process(target=load, args=(cluster.url, NAMESPACE, identities, limits, generation_seconds,
                                                  ready, stop, results))
               for _ in range(processes)]
    for worker in workers:
        worker.start()
    try:
        for _ in workers:
            ready.get(timeout=60)
        time.sleep(0.5)
        outcome = during()
        time.sleep(then_seconds)
    finally:
        stop.set()
    answers = sorted(answer for _ in workers for answer in results.get(timeout=120))
    for worker in workers:
        worker.join(timeout=10)
        assert worker.exitcode == 0
    return outcome, answers


def test_a_killed_primary_fails_checks_only_until_its_replica_is_promoted(own_cluster):
    """Identities renamed every half second, so that counts are on the move
    when the primary dies."""
    limit = 5
    limits = [vorn.FixedWindow(limit, 3600), vorn.GCRA(rate=1000, period=1)]
    victim = own_cluster.primaries()[0]

    def kill_then_wait_for_promotion():
        killed_at = time.monotonic()
        own_cluster.kill(victim)
        promoted = own_cluster.wait_for_failover(victim)
        return killed_at, time.monotonic(), promoted

    identities = [f"failover-{n}" for n in range(60)]
    (killed_at, healthy_at, promoted), answers = run_load(own_cluster, identities, limits, kill_then_wait_for_promotion,
                                                then_seconds=2.5, generation_seconds=0.5)
    failures = [answer for answer in answers if answer[3] is None]
    grace = 1.0  # the clients' next fetch of the slot map, on a busy machine
    assert failures, "the kill went unnoticed"
    assert all(ended >= killed_at and began <= healthy_at + grace for began, ended, *_ in failures), failures[:3]
    assert any(answer[0] > healthy_at + grace for answer in answers)
    # The promoted replica answers checks: clients found it without a restart.
    assert int(promoted.info("INFO commandstats")["cmdstat_evalsha"].split(",")[0][6:]) > 0
    # Never more than the limit; exactly the limit (when asked as often) for
    # every identity that the outage did not touch.
    hits, allowed, touched = defaultdict(int), defaultdict(int), set()
    for began, ended, identity, was_allowed, _ in answers:
        hits[identity] += 1
        allowed[identity] += bool(was_allowed)
        if ended >= killed_at and began <= healthy_at + grace:
            touched.add(identity)
    assert max(allowed.values()) <= limit
    untouched = set(hits) - touched
    assert len(untouched) > len(identities) and all(allowed[name] == min(limit, hits[name]) for name in untouched)


def remaining_after(cluster, identities, limits) -> dict[str, int]:
    with vorn.connect(cluster.url) as client:
        check = vorn.Limiter(client, NAMESPACE)
        return {identity: check.peek(identity, limits, 0, now=T0).remaining for identity in identities}


def move_slot(source: int, target: int, slot: int, ids: dict[int, str], pause: float) -> None:
    """Moves one slot as redis-cli --cluster reshard does, a key at a time with
    a pause between, so that checks meet the slot half moved."""
    with Connection(source) as source_node, Connection(target) as target_node:
        assert target_node("CLUSTER", "SETSLOT", slot, "IMPORTING", ids[source]) == "OK"
        assert source_node("CLUSTER", "SETSLOT", slot, "MIGRATING", ids[target]) == "OK"
        while keys := source_node("CLUSTER", "GETKEYSINSLOT", slot, 1):
            assert source_node("MIGRATE", "127.0.0.1", target, "", 0, 5000, "KEYS", *keys) == "OK"
            time.sleep(pause)
        for node in (target_node, source_node):
            assert node("CLUSTER", "SETSLOT", slot, "NODE", ids[target]) == "OK"


def error_counts(node) -> dict[str, int]:
    return {name[len("errorstat_"):]: int(value.split("=")[1])
            for name, value in node.info("INFO errorstats").items()}


def test_slots_moved_under_load_lose_and_double_no_count(own_cluster):
    limit = 9_000  # never reached: every hit counts, each must see the count of the one before
    limits = [vorn.FixedWindow(limit, 3600), vorn.SlidingLog(limit + 10, 3600)]
    source, target = own_cluster.primaries()[:2]
    ids = own_cluster.ids
    owners = primary_of_slots(own_cluster)
    # Identities on six slots of the source, several to a slot, and a few elsewhere.
    by_slot = defaultdict(list)
    for n in range(4000):
        identity = f"moving-{n}"
        slot = slot_of(own_cluster, identity)
        if owners[slot] == source.port:
            by_slot[slot].append(identity)
    moving = sorted(by_slot, key=lambda slot: -len(by_slot[slot]))[:6]
    identities = [identity for slot in moving for identity in by_slot[slot]] + [f"staying-{n}" for n in range(6)]

    def reshard():
        for slot in moving:
            move_slot(source.port, target.port, slot, ids, pause=0.02)

    _, answers = run_load(own_cluster, identities, limits, reshard, then_seconds=0.5)
    assert all(primary_of_slots(own_cluster)[slot] == target.port for slot in moving)
    assert [answer for answer in answers if answer[3] is not True] == []
    remaining = defaultdict(list)
    for _, _, identity, _, left in answers:
        remaining[identity].append(left)
    for identity, seen in remaining.items():
        # Each hit took the next count, none skipped or repeated, in whatever
        # order the processes' calls reached the server.
        assert sorted(seen, reverse=True) == list(range(limit - 1, limit - 1 - len(seen), -1)), identity
    after = remaining_after(own_cluster, identities, limits)
    assert all(after[identity] == limit - len(remaining[identity]) for identity in identities)
    moved = {name: count for name, count in error_counts(source).items() if name in ("ASK", "MOVED", "TRYAGAIN")}
    assert moved.get("ASK", 0) > 0 and moved.get("MOVED", 0) > 0, moved
    assert "CROSSSLOT" not in error_counts(source) | error_counts(target)
