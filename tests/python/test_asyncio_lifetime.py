"""vorn.asyncio.Client's life: Python code run inside the engine's loop
callbacks (a log handler) may drop the client, made-and-dropped clients leave
no native memory behind, and a forked child drops its parent's calls quietly."""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import vorn.asyncio
from vorn import _engine
from vorn.options import client_options

# Runs in a child process: a crash must not take the test run with it.
DROP_IN_A_LOG_HANDLER = textwrap.dedent("""
    import asyncio, hashlib, logging, sys
    import vorn.asyncio

    port, call = int(sys.argv[1]), sys.argv[2]
    script = "return {tonumber(ARGV[1])}"
    holder = []

    class DropTheClient(logging.Handler):
        def emit(self, record):
            holder.clear()

    logging.getLogger("vorn.engine").addHandler(DropTheClient())

    async def main():
        holder.append(vorn.asyncio.Client("127.0.0.1", port, retry_attempts=3, retry_backoff=0.01))
        client = holder[0]
        if call == "reload":
            sha = hashlib.sha1(script.encode()).hexdigest()
            futures = [client.eval_script(sha, script, [], [n]) for n in range(20)]
        else:
            futures = [client.ping() for _ in range(20)]
        del client
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        print(len(holder), sorted({type(outcome).__name__ for outcome in outcomes}))

    asyncio.run(main())
""")


@pytest.mark.parametrize("call, target", [("reload", "redis"), ("retry", "nothing listening")])
def test_a_log_handler_that_drops_the_last_reference_inside_a_callback_does_not_crash(redis, call, target):
    port = redis.port if target == "redis" else 1
    done = subprocess.run([sys.executable, "-c", DROP_IN_A_LOG_HANDLER, str(port), call],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    # The client went when the handler dropped it: its calls failed, none hung.
    assert done.stdout.startswith("0 ["), done.stdout


def test_clients_made_used_and_dropped_leave_nothing_behind(redis):
    async def cycles(count):
        for _ in range(count):
            client = vorn.asyncio.Client("127.0.0.1", redis.port, pool_size=1)
            await client.ping()
            await client.close()

    with asyncio.Runner() as runner:
        runner.run(cycles(300))
        gc.collect()
        before = sys.getallocatedblocks()
        runner.run(cycles(1500))
        gc.collect()
        grown = sys.getallocatedblocks() - before
    # A callable left behind per loop registration would be several blocks a client.
    assert grown < 750, f"{grown / 1500:.1f} blocks a client"


def test_a_forked_child_drops_its_parents_calls_with_one_record(restartable_redis):
    server = restartable_redis
    loop = asyncio.new_event_loop()
    # The native client itself: vorn.asyncio.Client gives a child's new loop a
    # native client of its own, which has no parent's calls to drop.
    client = _engine.AsyncClient(client_options(host="127.0.0.1", port=server.port, timeout=None))
    try:

        async def ping():
            return await client.ping()

        loop.run_until_complete(ping())
        os.kill(server.process.pid, signal.SIGSTOP)

        async def start_calls():
            calls = [asyncio.ensure_future(client.ping()) for _ in range(30)]
            await asyncio.sleep(0.05)
            return calls

        calls = loop.run_until_complete(start_calls())
        pid = os.fork()
        if pid == 0:
            code = 100
            try:
                records = []
                logger = logging.getLogger("vorn.engine")
                logger.addHandler(handler := logging.Handler())
                handler.emit = records.append  # type: ignore[method-assign]

                async def use_it():
                    try:
                        await asyncio.wait_for(client.ping(), 0.2)
                    except TimeoutError:
                        pass

                asyncio.run(use_it())
                dropped = [record for record in records if "30 calls" in record.getMessage()]
                code = len(records) * 10 + len(dropped)
            finally:
                os._exit(code)
        deadline = time.monotonic() + 30
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        if done[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.kill(server.process.pid, signal.SIGCONT)
        # One record in all, and it names the thirty calls.
        assert os.waitstatus_to_exitcode(done[1]) == 11
        assert loop.run_until_complete(asyncio.gather(*calls)) == ["PONG"] * 30
    finally:
        os.kill(server.process.pid, signal.SIGCONT)

        async def close():
            await client.close()

        loop.run_until_complete(close())
        loop.close()
