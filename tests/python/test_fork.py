"""The pre-fork server pattern: a client made before fork() and used by the
parent, then by forked children at once. Each process must get its own
replies, none may hang, and the parent's connections must stay in step."""

from __future__ import annotations

import logging
import os
import threading
import time

import pytest

import _vorn_core
import vorn
from support.cluster_replies import shards
from support.forks import CHILDREN, run_children, wrong_answers


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("make_client, busy_parent", [
    (lambda port: _vorn_core.RedisClient("127.0.0.1", port, 4, 200, "/dev/null"), False),
    (lambda port: vorn.Client(port=port, pool_size=4), False),
    # A parent thread in the middle of calls when fork() happens: it may hold
    # the pool's lock or a lease at that moment.
    (lambda port: vorn.Client(port=port, pool_size=2), True),
], ids=["_vorn_core", "vorn client", "vorn client, parent busy in a thread"])
def test_forked_children_get_their_own_replies_and_the_parent_keeps_its_own(redis, make_client, busy_parent):
    client = make_client(redis.port)
    assert wrong_answers(client, 0, 10) == 0  # the parent's connections are open and in use

    stop = threading.Event()
    parent_wrong = []

    def keep_calling():
        while not stop.is_set():
            parent_wrong.append(wrong_answers(client, 0, 20))

    busy = threading.Thread(target=keep_calling)
    if busy_parent:
        busy.start()
    try:
        reports = run_children(client)
    finally:
        stop.set()
        if busy_parent:
            busy.join()

    assert reports == [0] * CHILDREN
    assert sum(parent_wrong) == 0
    assert wrong_answers(client, 0) == 0


def children_that_finish_a_call(client, children: int) -> int:
    """Forks children one after another, each making one call that may fail;
    returns how many of them finished it within five seconds."""
    finished = 0
    for _ in range(children):
        pid = os.fork()
        if pid == 0:  # the child
            try:
                client.ping()
            except RuntimeError:
                pass
            os._exit(0)
        deadline = time.monotonic() + 5
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.002)
        if done[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        else:
            finished += os.waitstatus_to_exitcode(done[1]) == 0
    return finished


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("cluster", [False, True], ids=["vorn client", "cluster client"])
def test_children_forked_while_threads_meet_an_outage_never_hang(fake_redis, cluster):
    """The parent's threads go through the circuit breaker's lock at every
    call: a child forked while one held it must still get through."""
    fake = fake_redis(rules={"CLUSTER SHARDS": [shards()]})
    # No records: a parent thread writing one to a stream at the moment of a
    # fork leaves that stream's lock held in the child, which is Python's
    # hazard, not the client's.
    options = dict(breaker_window=0.05, breaker_cooldown=0.01, log_level=logging.CRITICAL + 1)
    if cluster:
        client = vorn.ClusterClient([("127.0.0.1", fake.port)], **options)
    else:
        client = vorn.Client(port=fake.port, **options)
    assert client.ping() == "PONG"
    fake.stop()
    stop = threading.Event()

    def keep_calling():
        while not stop.is_set():
            try:
                client.ping()
            except RuntimeError:
                pass

    threads = [threading.Thread(target=keep_calling) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        finished = children_that_finish_a_call(client, 100)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert finished == 100
