"""The embedded engine's client: what vorn.Limiter needs of a client, from
many threads, against runaway scripts and floods of identities, across
fork(), and through vorn.connect."""

from __future__ import annotations

import asyncio
import os
import threading
import time

import pytest

import vorn
import vorn.asyncio

T0 = 1_000_000_800.0


def test_threads_on_one_identity_count_exactly():
    limiter = vorn.Limiter(vorn.MemoryClient(shards=4), "threads")
    limit = vorn.FixedWindow(limit=1000, period=3600)
    allowed = []

    def hit_many():
        allowed.append(sum(limiter.hit("one", limit, now=T0).allowed for _ in range(300)))

    threads = [threading.Thread(target=hit_many) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sum(allowed) == 1000
    assert limiter.peek("one", limit, now=T0).remaining == 0


def test_a_runaway_script_is_stopped_and_the_engine_keeps_working():
    client = vorn.MemoryClient(script_time_limit=0.05)
    stopped = client.eval_raw("while true do end", [], [])
    assert stopped["err"].startswith("ERR Script killed: it ran longer than the time limit of 50 ms")
    with pytest.raises(vorn.VornError, match="Script killed"):
        client.eval_sha(client.load_script("local n = 0 while true do n = n + 1 end"), [], [])
    limiter = vorn.Limiter(client, "after")
    assert [limiter.hit("u", vorn.GCRA(rate=1, period=1), now=T0).allowed for _ in range(2)] == [True, False]


def test_the_interpreter_lock_is_released_while_a_script_runs():
    client = vorn.MemoryClient()
    sha = client.load_script("local n = 0 for i = 1, 3e7 do n = n + i end return 1")
    worker = threading.Thread(target=client.eval_sha, args=(sha, [], []))
    progress = 0
    worker.start()
    while worker.is_alive():
        progress += 1
        time.sleep(0)
    worker.join()
    assert progress > 100


def test_the_key_bound_holds_under_a_flood_of_identities():
    client = vorn.MemoryClient(max_keys=500, shards=8)
    limiter = vorn.Limiter(client, "flood")
    limits = [vorn.GCRA(rate=5, period=60), vorn.SlidingLog(limit=3, period=60)]
    for number in range(6000):
        assert limiter.hit(f"user:{number}", limits, now=T0 + number / 1000).allowed
        if number % 500 == 0:
            assert client.key_count() <= 500
    assert 400 <= client.key_count() <= 500
    # The identities still held are counted as before.
    assert limiter.hit("user:5999", limits, now=T0 + 6).remaining == 1


def test_keys_expire_on_the_engines_clock():
    # One shard: the sweep after a call visits the shard of its keys.
    client = vorn.MemoryClient(shards=1)
    limiter = vorn.Limiter(client, "clock")
    client.set_time(T0)
    limit = vorn.FixedWindow(limit=1, period=10)
    assert limiter.hit("u", limit).allowed
    assert client.key_count() == 1
    client.set_time(T0 + 10)
    assert limiter.hit("u", limit).allowed
    client.set_time(T0 + 25)
    for _ in range(100):
        client.eval_raw("return 1", ["other"], [])
    assert client.key_count() == 0


def test_a_forked_child_gets_a_copy_and_goes_on_alone():
    limiter = vorn.Limiter(vorn.MemoryClient(), "fork")
    limit = vorn.FixedWindow(limit=5, period=3600)
    limiter.hit("u", limit, 2, now=T0)
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.write(writing, str(limiter.hit("u", limit, 2, now=T0).remaining).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(writing)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
    assert os.read(reading, 100) == b"1"
    os.close(reading)
    assert limiter.peek("u", limit, 0, now=T0).remaining == 3


@pytest.mark.parametrize("url, max_keys", [("memory://", 1_000_000), ("memory://?max_keys=7", 7)])
def test_connect_makes_a_memory_client(url, max_keys):
    with vorn.connect(url) as client:
        assert isinstance(client, vorn.MemoryClient)
        assert client.max_keys == max_keys
        assert client.ping() == "PONG"
    with pytest.raises(vorn.VornError, match="shutting down"):
        client.ping()


@pytest.mark.parametrize("url", ["memory://host", "memory://?nope=1", "memory://?max_keys=0"])
def test_connect_refuses_a_bad_memory_url(url):
    with pytest.raises(ValueError):
        vorn.connect(url)


def test_the_async_limiter_takes_the_async_face():
    async def main():
        client = vorn.asyncio.connect("memory://")
        limiter = vorn.asyncio.Limiter(client, "async")
        limit = vorn.GCRA(rate=2, period=1)
        return [(await limiter.hit("u", limit, now=T0)).allowed for _ in range(3)]

    assert asyncio.run(main()) == [True, True, False]
