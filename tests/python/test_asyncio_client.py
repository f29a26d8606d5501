"""vorn.asyncio.Client: the native core driven by the running event loop,
with many calls in flight on one connection, against real servers."""

from __future__ import annotations

import asyncio
import hashlib
import os
import random
import signal
import time

import pytest

import vorn
import vorn.asyncio
from support.loops import Ticker
from support.resp import Connection

ECHO = "return {tonumber(ARGV[1]), #KEYS}"
ECHO_SHA = hashlib.sha1(ECHO.encode()).hexdigest()
FAILING = "return redis.error_reply('no way')"


def client_for(server, **options):
    options.setdefault("timeout", 2.0)
    return vorn.asyncio.Client("127.0.0.1", server.port, **options)


def test_the_calls_answer_as_the_blocking_clients_do(redis, on_each_loop):
    async def calls(client):
        return [await client.ping(), await client.load_script(ECHO),
                await client.eval_sha(ECHO_SHA, ["k"], [7]),
                await client.eval_script(ECHO_SHA, ECHO, ["user:1", "user:2"], [-5], "rl:")]

    async def main():
        async with client_for(redis) as client:
            return await calls(client)

    answers = on_each_loop(main)
    redis("SCRIPT", "FLUSH")
    with vorn.Client("127.0.0.1", redis.port) as blocking:
        assert answers == ["PONG", blocking.load_script(ECHO), blocking.eval_sha(ECHO_SHA, ["k"], [7]),
                           blocking.eval_script(ECHO_SHA, ECHO, ["user:1", "user:2"], [-5], "rl:")]
    assert answers[1:] == [ECHO_SHA, [7, 1], [-5, 2]]


@pytest.mark.parametrize("call, error, text", [
    (lambda client: client.eval_sha(ECHO_SHA, [], [1]), vorn.VornError, "NOSCRIPT"),
    (lambda client: client.eval_script(hashlib.sha1(FAILING.encode()).hexdigest(), FAILING, [], []),
     vorn.VornError, "Lua error: no way"),
    (lambda client: client.load_script("return {"), vorn.VornError, "SCRIPT LOAD error: ERR"),
])
def test_failures_are_the_blocking_clients_errors(redis, on_each_loop, call, error, text):
    async def main():
        async with client_for(redis) as client:
            with pytest.raises(error) as raised:
                await call(client)
            # The connection still pairs replies with calls.
            assert await client.ping() == "PONG"
        return str(raised.value)

    assert on_each_loop(main).startswith(text)


def test_keys_reach_the_server_hashed_and_a_lost_script_is_loaded_once_again(redis, on_each_loop, caplog):
    write = "redis.call('SET', KEYS[1], ARGV[1]) return {1}"
    write_sha = hashlib.sha1(write.encode()).hexdigest()

    async def main():
        async with client_for(redis) as client:
            assert await client.eval_script(write_sha, write, ["user:42"], [5], "rl:") == [1]
            redis("SCRIPT", "FLUSH")
            redis("CONFIG", "RESETSTAT")
            caplog.clear()
            return await asyncio.gather(*(client.eval_script(write_sha, write, ["user:42"], [6], "rl:")
                                          for _ in range(20)))

    assert on_each_loop(main) == [[1]] * 20
    assert redis("GET", "rl:" + hashlib.sha256(b"user:42").hexdigest()) == b"6"
    # The twenty calls in flight waited for one load.
    assert [record.message for record in caplog.records] == ["NOSCRIPT received, re-loading script..."]
    assert redis("INFO", "commandstats").decode().count("cmdstat_script|load:calls=1,") == 1


def test_a_text_that_is_not_its_digests_never_stands_in_for_the_right_one(redis, on_each_loop):
    # The client keeps one text per digest for its reloads, and only a text
    # whose SHA-1 is that digest: a caller's wrong pair stays its own.
    right = "return {ARGV[1] * 2}"
    sha = hashlib.sha1(right.encode()).hexdigest()
    wrong = "return {0}"

    async def main():
        async with client_for(redis) as client:
            answers = []
            for text in (wrong, right, wrong):
                redis("SCRIPT", "FLUSH")
                try:
                    answers.append(await client.eval_script(sha, text, [], [21]))
                except vorn.VornError as error:
                    answers.append(str(error))
            return answers

    with vorn.Client("127.0.0.1", redis.port) as blocking:
        redis("SCRIPT", "FLUSH")
        with pytest.raises(vorn.VornError) as refused:
            blocking.eval_script(sha, wrong, [], [21])
    # Once the right text is known, the digest's script is what a reload loads.
    assert on_each_loop(main) == [str(refused.value), [42], [42]]


def test_many_calls_share_one_connection_and_get_their_own_replies(redis, on_each_loop):
    async def main():
        async with client_for(redis, pool_size=1) as client:
            await client.load_script(ECHO)
            replies = await asyncio.gather(*(client.eval_sha(ECHO_SHA, [], [n]) for n in range(2000)))
            return replies, redis.client_connections()

    replies, connections = on_each_loop(main)
    assert replies == [[n, 0] for n in range(2000)]
    assert connections == 1


def test_cancelled_calls_never_shift_the_replies_of_others(redis, on_each_loop):
    async def main():
        async with client_for(redis, pool_size=2) as client:
            await client.load_script(ECHO)
            random_cancels = random.Random(7)
            for _round in range(20):
                tasks = [asyncio.ensure_future(client.eval_sha(ECHO_SHA, [], [n])) for n in range(200)]
                await asyncio.sleep(0)  # sent, replies not read yet
                cancelled = set(random_cancels.sample(range(200), 100))
                for n in cancelled:
                    tasks[n].cancel()
                results = await asyncio.gather(*tasks, return_exceptions=True)
                for n, result in enumerate(results):
                    if n in cancelled:
                        assert isinstance(result, asyncio.CancelledError)
                    else:
                        assert result == [n, 0]
            return await asyncio.gather(*(client.eval_sha(ECHO_SHA, [], [n]) for n in range(100)))

    assert on_each_loop(main) == [[n, 0] for n in range(100)]


def test_a_paused_server_fails_the_calls_within_the_timeout_and_never_the_loop(restartable_redis, on_each_loop):
    server = restartable_redis

    async def main():
        async with client_for(server, timeout=0.2, breaker_window=0.2, breaker_cooldown=0.3) as client:
            await client.load_script(ECHO)
            os.kill(server.process.pid, signal.SIGSTOP)
            try:
                with Ticker() as ticker:
                    started = time.perf_counter()
                    outcomes = await asyncio.gather(*(client.eval_sha(ECHO_SHA, [], [n]) for n in range(50)),
                                                    return_exceptions=True)
                    waited = time.perf_counter() - started
                    # The breaker is open now: calls fail at once.
                    fast = time.perf_counter()
                    with pytest.raises(vorn.UnreachableError, match="circuit open"):
                        await client.ping()
                    fast = time.perf_counter() - fast
                    await asyncio.sleep(0.05)
            finally:
                os.kill(server.process.pid, signal.SIGCONT)
            await asyncio.sleep(0.3)
            return outcomes, waited, fast, ticker.worst(), await client.eval_sha(ECHO_SHA, [], [9])

    outcomes, waited, fast, worst_lag, after = on_each_loop(main)
    assert all(isinstance(outcome, vorn.ReplyTimeoutError) for outcome in outcomes), outcomes[:3]
    assert 0.19 <= waited < 0.5
    assert fast < 0.005
    # A machine shared with other jobs: a bound well above the millisecond it keeps when quiet.
    assert worst_lag < 0.03
    assert after == [9, 0]


def test_a_lost_connection_fails_its_calls_and_the_next_ones_reconnect(restartable_redis, on_each_loop):
    server = restartable_redis

    async def main():
        async with client_for(server, retry_attempts=1, breaker_window=0) as client:
            await client.load_script(ECHO)
            # Stopped while the loop waits for it: the connection looks open
            # until the calls go out on it.
            server.stop()
            lost = await asyncio.gather(*(client.eval_sha(ECHO_SHA, [], [n]) for n in range(10)),
                                        return_exceptions=True)
            with pytest.raises(vorn.UnreachableError):
                await client.ping()
            server.start()
            return lost, await client.eval_script(ECHO_SHA, ECHO, [], [3])

    lost, after = on_each_loop(main)
    assert all(isinstance(outcome, vorn.UnreachableError) for outcome in lost), lost[:3]
    assert "Redis EVALSHA command failed (Network error?)" in str(lost[0])
    assert after == [3, 0]


def test_restarts_and_script_flushes_mid_run_leave_every_answer_right(restartable_redis, on_each_loop):
    server = restartable_redis

    async def worker(client, first, answers):
        for n in range(first, first + 400):
            try:
                answers.append((n, await client.eval_script(ECHO_SHA, ECHO, [], [n])))
            except vorn.UnreachableError:
                await asyncio.sleep(0.01)

    async def main():
        answers = []
        async with client_for(server, breaker_cooldown=0.05, retry_attempts=3) as client:
            workers = asyncio.gather(*(worker(client, 1000 * k, answers) for k in range(8)))
            for _ in range(2):
                await asyncio.sleep(0.05)
                server("SCRIPT", "FLUSH")
                await asyncio.sleep(0.05)
                await asyncio.to_thread(server.stop)
                await asyncio.to_thread(server.start)
            await workers
        return answers

    answers = on_each_loop(main)
    assert len(answers) > 1000
    assert all(reply == [n, 0] for n, reply in answers)


def test_a_client_follows_the_loop_it_is_called_from(redis):
    client = client_for(redis)

    async def use():
        return await client.ping()

    assert [asyncio.run(use()) for _ in range(2)] == ["PONG", "PONG"]
    with pytest.raises(RuntimeError, match="running event loop"):
        client.ping()


def test_close_lets_calls_under_way_finish_and_refuses_later_ones(redis, on_each_loop):
    async def main():
        before = redis.client_connections()
        client = client_for(redis, pool_size=1)
        await client.load_script(ECHO)
        under_way = [asyncio.ensure_future(client.eval_sha(ECHO_SHA, [], [n])) for n in range(50)]
        await asyncio.sleep(0)
        await client.close()
        finished = [task.result() for task in under_way]
        with pytest.raises(vorn.VornError, match="Client is closed"):
            await client.ping()
        await client.close()  # again: nothing left to do
        # The server learns of the close on its next pass.
        for _ in range(100):
            if redis.client_connections() == before:
                break
            await asyncio.sleep(0.01)
        return finished, redis.client_connections() - before

    finished, left_open = on_each_loop(main)
    assert finished == [[n, 0] for n in range(50)]
    assert left_open == 0


def test_a_refused_log_in_names_itself(restartable_redis, on_each_loop):
    server = restartable_redis
    server("CONFIG", "SET", "requirepass", "right")

    async def main():
        async with client_for(server, password="wrong") as refused:
            with pytest.raises(vorn.VornError, match="AUTH failed: WRONGPASS"):
                await refused.ping()
        async with client_for(server, password="right", db=3) as client:
            write = "redis.call('SET', KEYS[1], 1) return {1}"
            return await client.eval_script(hashlib.sha1(write.encode()).hexdigest(), write, ["k"], [], "p:")

    assert on_each_loop(main) == [1]
    with Connection(server.port) as call:
        call("AUTH", "right")
        call("SELECT", "3")
        assert call("EXISTS", "p:" + hashlib.sha256(b"k").hexdigest()) == 1


def test_nothing_listening_is_unreachable_and_the_breaker_answers_at_once(restartable_redis, on_each_loop):
    server = restartable_redis
    server.stop()

    async def main():
        async with client_for(server, breaker_window=0.1, breaker_cooldown=5) as client:
            # Refused for the whole window: the second failure opens the breaker.
            for pause in (0.15, 0):
                with pytest.raises(vorn.UnreachableError, match="Connection refused"):
                    await client.ping()
                await asyncio.sleep(pause)
            started = time.perf_counter()
            for _ in range(100):
                with pytest.raises(vorn.UnreachableError, match="circuit open"):
                    await client.ping()
            return (time.perf_counter() - started) / 100

    assert on_each_loop(main) < 0.001


def test_a_forked_child_opens_its_own_connections(redis):
    """The pre-fork pattern: the client is made and used in the parent, then
    children of fork() use it on loops of their own while the parent goes on."""
    client = client_for(redis, pool_size=2)
    loop = asyncio.new_event_loop()

    async def rounds(offset, count):
        wrong = 0
        for n in range(count):
            replies = await asyncio.gather(*(client.eval_script(ECHO_SHA, ECHO, [], [offset + n * 10 + k])
                                            for k in range(10)))
            wrong += sum(reply != [offset + n * 10 + k, 0] for k, reply in enumerate(replies))
        return wrong

    try:
        assert loop.run_until_complete(rounds(0, 5)) == 0
        children = []
        for child in range(4):
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    code = 0 if asyncio.run(rounds(1_000_000 * (child + 1), 200)) == 0 else 3
                finally:
                    os._exit(code)
            children.append(pid)
        assert loop.run_until_complete(rounds(0, 200)) == 0
        deadline = time.monotonic() + 60
        codes = []
        for pid in children:
            while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            if done[0] == 0:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                codes.append("hung")
            else:
                codes.append(os.waitstatus_to_exitcode(done[1]))
        assert codes == [0, 0, 0, 0]
        assert loop.run_until_complete(rounds(5000, 5)) == 0
    finally:
        loop.run_until_complete(client.close())
        loop.close()
