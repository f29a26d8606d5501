"""How the cluster client follows a Redis Cluster's answers, against fake
nodes that answer as a cluster does: the slot map (CLUSTER SHARDS, or CLUSTER
SLOTS from an older server), MOVED, ASK, TRYAGAIN, CLUSTERDOWN, NOSCRIPT on
the node asked, a node that stops answering, and keys in two slots."""

from __future__ import annotations

import time

import pytest

import vorn
from support.servers import free_port

SCRIPT = "return 1"
SHA = "e0e1f9fabfc9d4800c877a703b823ac0578ff8db"
# Longer than the least time between two fetches of the slot map after a failure.
REFRESH_INTERVAL = 0.15


def bulk(text: str) -> str:
    return f"${len(text.encode())}\r\n{text}\r\n"


def shards(port: int | str = "{own_port}") -> str:
    """CLUSTER SHARDS: one shard, every slot, its primary at this port."""
    node = ("*10\r\n" + bulk("id") + bulk("a" * 40) + bulk("port") + f":{port}\r\n" + bulk("endpoint")
            + bulk("127.0.0.1") + bulk("role") + bulk("master") + bulk("health") + bulk("online"))
    return "*1\r\n*4\r\n" + bulk("slots") + "*2\r\n:0\r\n:16383\r\n" + bulk("nodes") + "*1\r\n" + node


def slots(port: int | str = "{own_port}") -> str:
    """CLUSTER SLOTS: every slot, its primary at this port."""
    return "*1\r\n*3\r\n:0\r\n:16383\r\n*3\r\n" + bulk("127.0.0.1") + f":{port}\r\n" + bulk("a" * 40)


def node(fake_redis, evalsha=None, **rules):
    """A fake node that serves every slot itself, unless rules say otherwise."""
    rules = {"CLUSTER SHARDS": [shards()], "ASKING": ["+OK\r\n"]} | {
        name.replace("_", " "): replies for name, replies in rules.items()}
    if evalsha:
        rules["EVALSHA"] = evalsha
    return fake_redis(rules=rules)


def cluster_client(*nodes, **options):
    options.setdefault("retry_attempts", 1)
    return vorn.ClusterClient([("127.0.0.1", fake.port) for fake in nodes], **options)


def named(fake, name: bytes) -> list[list[bytes]]:
    return [command for command in fake.commands() if command[:len(name.split())] == name.split()]


def test_the_slot_map_comes_from_cluster_slots_when_shards_is_unknown(fake_redis):
    fake = node(fake_redis, CLUSTER_SHARDS=["-ERR unknown subcommand 'SHARDS'. Try CLUSTER HELP.\r\n"],
                CLUSTER_SLOTS=[slots()])
    with cluster_client(fake) as client:
        assert client.eval_sha(SHA, ["user:1"], [5]) == [1]
    assert [command[:2] for command in fake.commands()][:2] == [[b"CLUSTER", b"SHARDS"], [b"CLUSTER", b"SLOTS"]]


def test_moved_fetches_the_map_again_and_resends_without_counting_a_failure(fake_redis):
    target = node(fake_redis, evalsha=[":7\r\n"])
    first = node(fake_redis, evalsha=[f"-MOVED 5474 127.0.0.1:{target.port}\r\n"],
                 CLUSTER_SHARDS=[shards(), shards(target.port)])
    with cluster_client(first) as client:  # one attempt per call: MOVED is no failure
        time.sleep(REFRESH_INTERVAL)
        assert client.eval_sha(SHA, ["user:1"], []) == [7]
        assert client.eval_sha(SHA, ["user:2"], []) == [7]  # the new map, straight to the target
    assert len(named(first, b"EVALSHA")) == 1 and len(named(target, b"EVALSHA")) == 2
    assert len(named(first, b"CLUSTER SHARDS")) == 2


def test_ask_sends_asking_then_the_command_on_one_connection_of_the_named_node(fake_redis):
    importing = node(fake_redis, evalsha=["-NOSCRIPT No matching script.\r\n", ":9\r\n"])
    owner = node(fake_redis, evalsha=[f"-ASK 5474 127.0.0.1:{importing.port}\r\n", ":3\r\n"])
    with cluster_client(owner) as client:
        assert client.eval_script(SHA, SCRIPT, ["user:1"], [], "vorn:{tag}:") == [9]
        assert client.eval_script(SHA, SCRIPT, ["user:1"], [], "vorn:{tag}:") == [3]  # the map unchanged
    entries = [(entry["conn"], entry["args"][0]) for entry in importing.entries() if entry["event"] == "command"]
    # The node lacked the script: loaded there, then ASKING again with the command.
    assert [name for _, name in entries] == ["ASKING", "EVALSHA", "SCRIPT", "ASKING", "EVALSHA"]
    asking_then_command = [entries[0][0], entries[1][0]], [entries[3][0], entries[4][0]]
    assert all(first == second for first, second in asking_then_command)
    assert len(named(owner, b"EVALSHA")) == 2


def test_tryagain_pauses_and_resends(fake_redis):
    busy = "-TRYAGAIN Multiple keys request during rehashing of slot\r\n"
    fake = node(fake_redis, evalsha=[busy, busy, ":5\r\n"])
    with cluster_client(fake) as client:
        started = time.monotonic()
        assert client.eval_sha(SHA, ["{u}:a", "{u}:b"], []) == [5]
        assert time.monotonic() - started >= 0.03  # 10 ms, then 20 ms
    assert len(named(fake, b"EVALSHA")) == 3


@pytest.mark.parametrize("reply, error, message", [
    ("-CLUSTERDOWN The cluster is down\r\n", vorn.UnreachableError,
     "Redis Cluster is down: CLUSTERDOWN The cluster is down"),
    ("-MOVED 5474 127.0.0.1:{own_port}\r\n", vorn.VornError, "Too many Redis Cluster redirections: MOVED 5474"),
], ids=["clusterdown", "endless redirections"])
def test_answers_that_cannot_be_followed_fail_clearly(fake_redis, reply, error, message):
    fake = node(fake_redis, evalsha=[reply])
    with cluster_client(fake, max_redirections=3) as client:
        with pytest.raises(error, match=message):
            client.eval_sha(SHA, ["user:1"], [])
    assert len(named(fake, b"EVALSHA")) == (1 if "CLUSTERDOWN" in reply else 4)


def test_a_node_that_stops_answering_has_the_map_fetched_from_another_and_the_call_resent(fake_redis):
    promoted = node(fake_redis, evalsha=[":2\r\n"])
    failing = node(fake_redis)
    with cluster_client(failing, promoted) as client:
        assert client.eval_sha(SHA, ["user:1"], []) == [1]
        failing.stop()
        time.sleep(REFRESH_INTERVAL)
        assert client.eval_sha(SHA, ["user:1"], []) == [2]
    assert len(named(promoted, b"CLUSTER SHARDS")) == 1


@pytest.mark.parametrize("call", [
    lambda client: client.eval_sha(SHA, ["user:1", "user:2"], []),
    lambda client: client.eval_script(SHA, SCRIPT, ["a", "b"], [], "vorn:"),
    lambda client: client.eval_script(SHA, SCRIPT, ["a", "b"], [], "vorn:{}:"),  # an empty tag is none
], ids=["eval_sha", "eval_script without a tag", "eval_script with an empty tag"])
def test_keys_in_two_slots_are_refused_before_sending(fake_redis, call):
    fake = node(fake_redis)
    with cluster_client(fake) as client:
        with pytest.raises(ValueError, match="must be in one cluster slot: key 1 is in slot"):
            call(client)
        assert client.eval_script(SHA, SCRIPT, ["a", "b"], [], "vorn:{tag}:") == [1]
    assert len(named(fake, b"EVALSHA")) == 1


def test_seeds_that_give_no_slot_map_fail_the_construction(redis):
    with pytest.raises(vorn.UnreachableError, match="slot map unavailable"):
        vorn.ClusterClient([("127.0.0.1", free_port())], retry_attempts=1)
    with pytest.raises(vorn.VornError, match="cluster support disabled"):
        vorn.ClusterClient([("127.0.0.1", redis.port)])


def test_cluster_urls(fake_redis):
    fake = node(fake_redis, AUTH=["+OK\r\n"])
    with vorn.connect(f"redis+cluster://app:s%40cret@127.0.0.1:{free_port()},127.0.0.1:{fake.port}"
                      "?timeout=0.5", retry_attempts=1) as client:
        assert isinstance(client, vorn.ClusterClient) and client.ping() == "PONG"
        assert "s@cret" not in repr(client) and f"127.0.0.1:{fake.port}" in repr(client)
    assert [b"AUTH", b"app", b"s@cret"] in fake.commands()
    with pytest.raises(ValueError, match="database 0 alone"):
        vorn.connect(f"redis+cluster://127.0.0.1:{fake.port}/2")


@pytest.mark.parametrize("nodes, options, message", [
    ([], {}, "at least one node"),
    (["127.0.0.1:70000"], {}, "port must be between 1 and 65535"),
    ([42], {}, "'host:port' or \\(host, port\\)"),
    ([("127.0.0.1", 7000)], {"db": 1}, "database 0 alone"),
    ([("127.0.0.1", 7000)], {"max_redirections": 0}, "max_redirections must be"),
    ([("127.0.0.1", 7000)], {"timeout": -1}, "timeout must be a positive number"),
], ids=["no node", "port", "not a node", "db", "max_redirections", "timeout"])
def test_impossible_settings_are_refused_before_connecting(nodes, options, message):
    with pytest.raises(ValueError, match=message):
        vorn.ClusterClient(nodes, **options)
