"""The pre-fork server pattern's helpers: forked children that each check
their own answers through a client made before fork()."""

from __future__ import annotations

import hashlib
import os
import time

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
