"""The pre-fork server pattern: a client made before fork() and used by the
parent, then by forked children at once. Each process must get its own
replies, none may hang, and the parent's connections must stay in step."""

from __future__ import annotations

import hashlib
import os
import threading
import time

import pytest

import _vorn_core
import vorn

ECHO = "return {tonumber(ARGV[1]), tonumber(ARGV[2])}"
ECHO_SHA = hashlib.sha1(ECHO.encode()).hexdigest()
CHILDREN = 4
CALLS = 300


def wrong_answers(client, who: int, calls: int = CALLS) -> int:
    wrong = 0
    for number in range(calls):
        if client.eval_script(ECHO_SHA, ECHO, ["k"], [who, number]) != [who, number]:
            wrong += 1
    return wrong


def run_children(client) -> list[int]:
    """Forks the children, each checking its own answers; returns what each
    reported: its count of wrong answers, or -1 for a failure or a hang."""
    children = []
    for who in range(1, CHILDREN + 1):
        reading, writing = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child
            os.close(reading)
            code = 0
            try:
                os.write(writing, str(wrong_answers(client, who)).encode())
            except BaseException:
                code = 1
            os._exit(code)
        os.close(writing)
        children.append((pid, reading))

    reports = []
    deadline = time.monotonic() + 60
    for pid, reading in children:
        while (finished := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if finished[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            reports.append(-1)
        else:
            text = os.read(reading, 64).decode()
            reports.append(int(text) if os.waitstatus_to_exitcode(finished[1]) == 0 and text else -1)
        os.close(reading)
    return reports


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
