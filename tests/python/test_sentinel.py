"""Redis Sentinel on real processes: a primary and a replica on loopback
ports, three sentinels (redis-server --sentinel) with short timeouts, the
data nodes and the sentinels each with a password of their own."""

from __future__ import annotations

import asyncio
import json
import subprocess
import time
from collections import Counter

import pytest

import vorn
import vorn.asyncio
from support import TESTS, module_command
from support.sentinel import SERVICE, PrivateSentinel

DATA_PASSWORD = "data-secret"
SENTINEL_PASSWORD = "sentinel-secret"
LIMIT = vorn.FixedWindow(limit=5, period=60)


@pytest.fixture(scope="module")
def sentinel(tmp_path_factory):
    private = PrivateSentinel(tmp_path_factory.mktemp("sentinel"), DATA_PASSWORD, SENTINEL_PASSWORD)
    private.start()
    yield private
    private.stop()


@pytest.mark.parametrize("url, expected", [
    ("redis+sentinel://s1:26380,s2/cache", {"sentinels": ["s1:26380", "s2"], "service_name": "cache"}),
    ("redis+sentinel://app:pw@s1:1/cache/3",
     {"sentinels": ["s1:1"], "service_name": "cache", "db": 3, "username": "app", "password": "pw"}),
    ("rediss+sentinel://:pw@s1:1/cache", {"sentinels": ["s1:1"], "service_name": "cache", "password": "pw",
                                          "tls": True}),
])
def test_a_sentinel_url_names_the_sentinels_the_service_and_the_database(url, expected):
    assert vorn.options.url_settings(url) == expected


@pytest.mark.parametrize("url", ["redis+sentinel://s1:1", "redis+sentinel://s1:1/cache/x",
                                 "redis+sentinel:///cache", "redis+sentinel://s1:1/cache/0/1"])
def test_a_sentinel_url_without_a_service_or_with_a_bad_database_is_refused(url):
    with pytest.raises(ValueError):
        vorn.options.url_settings(url)


@pytest.mark.parametrize("sentinels, service, options, error, message", [
    ([], "cache", {}, ValueError, "at least one sentinel"),
    ("s1:0", "cache", {}, ValueError, "port must be between 1 and 65535"),
    ("s1", "", {}, ValueError, "name of the service"),
    ("s1", "cache", {"unix_socket": "/tmp/redis.sock"}, TypeError, "not unix_socket"),
    ("s1", "cache", {"sentinel_username": "app"}, ValueError, "a username needs a password"),
    ("s1", "cache", {"timeout": 0}, ValueError, "timeout must be a positive number"),
])
def test_impossible_sentinel_settings_are_refused_before_asking(sentinels, service, options, error, message):
    with pytest.raises(error, match=message):
        vorn.SentinelClient(sentinels, service, **options)


@pytest.mark.parametrize("make", [
    lambda s, db: vorn.connect(f"redis+sentinel://:{DATA_PASSWORD}@{s.addresses}/{SERVICE}/{db}",
                               sentinel_password=SENTINEL_PASSWORD),
    lambda s, db: vorn.SentinelClient([("127.0.0.1", x.port) for x in s.sentinels], SERVICE, db=db,
                                      password=DATA_PASSWORD, sentinel_password=SENTINEL_PASSWORD),
], ids=["url", "class"])
def test_checks_reach_the_primary_the_sentinels_name(sentinel, make):
    sentinel.primary("FLUSHALL")
    with make(sentinel, 2) as client:
        assert client.primary() == ("127.0.0.1", sentinel.primary.port)
        limiter = vorn.Limiter(client, namespace="sentinel")
        assert [limiter.hit("user:1", LIMIT).allowed for _ in range(6)] == [True] * 5 + [False]
    # Written on the primary, in the database asked for; replicated.
    for node in (sentinel.primary, sentinel.replica):
        deadline = time.monotonic() + 5
        while b"db2:keys=" not in node("INFO", "keyspace") and time.monotonic() < deadline:
            time.sleep(0.01)
        assert b"db2:keys=" in node("INFO", "keyspace"), node.folder.name


@pytest.mark.parametrize("options, reason", [
    ({"password": DATA_PASSWORD, "sentinel_password": "wrong"}, "WRONGPASS|invalid password"),
    ({"password": DATA_PASSWORD}, "NOAUTH|Authentication required"),  # the sentinels want one
    ({"password": "wrong", "sentinel_password": SENTINEL_PASSWORD}, "WRONGPASS|invalid password"),
    ({"password": DATA_PASSWORD, "sentinel_password": SENTINEL_PASSWORD, "service_name": "other"},
     "does not watch it|No such master"),
], ids=["sentinel password", "no sentinel password", "data password", "unknown service"])
def test_a_primary_that_cannot_be_found_fails_the_construction(sentinel, options, reason):
    service = options.pop("service_name", SERVICE)
    with pytest.raises(vorn.VornError, match=f"found no primary for {service}.*({reason})"):
        vorn.SentinelClient(sentinel.addresses, service, **options)


def test_the_asyncio_limiter_checks_through_the_sentinels(sentinel):
    sentinel.primary("FLUSHALL")

    async def check() -> list[bool]:
        async with vorn.asyncio.connect(f"redis+sentinel://:{DATA_PASSWORD}@{sentinel.addresses}/{SERVICE}",
                                        sentinel_password=SENTINEL_PASSWORD) as client:
            assert client.primary() == ("127.0.0.1", sentinel.primary.port)
            limiter = vorn.asyncio.Limiter(client, namespace="sentinel")
            return [(await limiter.hit("user:2", LIMIT)).allowed for _ in range(6)]

    assert asyncio.run(check()) == [True] * 5 + [False]


QUOTA = 400
WORKERS = ["sync", "sync", "async"]


def test_checks_from_several_processes_follow_a_failover(tmp_path):
    """The primary is killed while three processes check: each fails open
    until the replica is promoted, then carries on with it through the same
    client; no identity is allowed more than its limit plus what the
    asynchronous replication lost, which only the last writes before the
    kill can be."""
    private = PrivateSentinel(tmp_path / "set-up", DATA_PASSWORD, SENTINEL_PASSWORD)
    private.start()
    stop = tmp_path / "stop"
    workers: list[subprocess.Popen[str]] = []
    try:
        url = f"redis+sentinel://:{DATA_PASSWORD}@{private.addresses}/{SERVICE}"
        for index, kind in enumerate(WORKERS):
            # Its records (each failed look-up is a warning) go to a file.
            with (tmp_path / f"worker-{index}.log").open("w") as records:
                workers.append(subprocess.Popen(
                    module_command("sentinel_worker", url, SENTINEL_PASSWORD, QUOTA, stop, kind),
                    cwd=TESTS, stdout=subprocess.PIPE, stderr=records, text=True))
        for worker in workers:
            assert worker.stdout.readline() == "ready\n"
        time.sleep(1.0)
        killed_at = time.time()
        private.primary.kill()
        promoted = private.wait_for_failover()
        promoted_at = time.time()
        time.sleep(1.5)
        stop.touch()
        results = [json.loads(worker.communicate(timeout=60)[0]) for worker in workers]
    finally:
        stop.touch()
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
            worker.communicate()
        private.stop()

    decisions = [decision for result in results for decision in result["decisions"]]
    for result in results:
        assert result["primary"] == ["127.0.0.1", promoted.port]
        after = [d for d in result["decisions"] if d[0] > promoted_at + 0.5]
        assert after and not any(failed_open for *_, failed_open in after)
    failed_open = [d for d in decisions if d[3]]
    assert failed_open and all(allowed for _, _, allowed, _ in failed_open)
    assert all(killed_at <= when <= promoted_at + 0.5 for when, *_ in failed_open)

    counted = Counter(identity for _, identity, allowed, failed in decisions if allowed and not failed)
    denied = Counter(identity for _, identity, allowed, _ in decisions if not allowed)
    lately = Counter(identity for when, identity, allowed, failed in decisions
                     if allowed and not failed and killed_at - 0.5 <= when <= killed_at)
    lost = {identity: counted[identity] - QUOTA for identity in counted}
    print(f"failed open: {len(failed_open)} checks over {promoted_at - killed_at:.2f} s; "
          f"allowed beyond the limit (writes lost with the primary): {lost}")
    for identity in counted:
        assert denied[identity], f"{identity} never reached its limit"
        assert lost[identity] <= lately[identity], identity


def address_reply(port: int) -> str:
    return f"*2\r\n$9\r\n127.0.0.1\r\n${len(str(port))}\r\n{port}\r\n"


PRIMARY_ROLE = "*3\r\n$6\r\nmaster\r\n:0\r\n*0\r\n"
READONLY = "-READONLY You can't write against a read only replica.\r\n"


def eval_through(kind: str, sentinel_port: int):
    """One script call through a Sentinel client of this kind, made a moment
    before (so that the sentinels may be asked again); its outcome."""
    async def on_loop():
        async with vorn.asyncio.SentinelClient(f"127.0.0.1:{sentinel_port}", SERVICE) as client:
            await asyncio.sleep(0.15)
            return await client.eval_script("0" * 40, "return 5", ["k"], [])

    try:
        if kind == "async":
            return asyncio.run(on_loop())
        with vorn.SentinelClient(f"127.0.0.1:{sentinel_port}", SERVICE) as client:
            time.sleep(0.15)
            return client.eval_script("0" * 40, "return 5", ["k"], [])
    except Exception as error:  # noqa: BLE001 (the outcome under test)
        return error


@pytest.mark.parametrize("kind", ["blocking", "async"])
@pytest.mark.parametrize("named_next", ["another primary", "the same one"])
def test_a_readonly_answer_has_the_sentinels_asked_again(fake_redis, kind, named_next):
    demoted = fake_redis(rules={"ROLE": [PRIMARY_ROLE], "EVALSHA": [READONLY]})
    promoted = fake_redis(rules={"ROLE": [PRIMARY_ROLE], "EVALSHA": [":5\r\n"]})
    second = promoted if named_next == "another primary" else demoted
    sentinel = fake_redis(rules={"SENTINEL": [address_reply(demoted.port), address_reply(second.port)]})
    outcome = eval_through(kind, sentinel.port)
    assert [args[0] for args in sentinel.commands()] == [b"SENTINEL", b"SENTINEL"]
    if second is promoted:
        assert outcome == [5]
    else:
        # No other primary: an outage, which a fail-open limiter allows.
        assert isinstance(outcome, vorn.UnreachableError) and "READONLY" in str(outcome)
    assert [args[0] for args in demoted.commands() if args[0] == b"EVALSHA"] == [b"EVALSHA"]
