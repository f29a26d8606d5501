"""The pre-fork server pattern: a client made before fork() and used by the
parent, then by forked children at once. Each process must get its own
replies, none may hang, and the parent's connections must stay in step."""

from __future__ import annotations

import threading

import pytest

import _vorn_core
import vorn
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
