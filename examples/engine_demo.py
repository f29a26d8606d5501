"""The engine alone: a fixed-window rate limiter in Lua run through
_vorn_core's eval_script. A few users send requests against a limit, and the
summary shows who was allowed, who was denied, and how many checks per second
one client makes. Then the server's script cache is flushed, and the next check
reloads the script by itself.

    python examples/engine_demo.py [--host HOST --port PORT]

Without --port it starts a private redis-server on a free port and stops it at
the end; only that private server has its script cache flushed.
"""

import hashlib
import random
import time
from pathlib import Path

import _vorn_core
from private_redis import send_command, server_from_command_line

# KEYS[1]: the user's counter for this window; ARGV[1]: the limit; ARGV[2]: the window in seconds.
# Returns {allowed (1 or 0), requests left in this window}.
FIXED_WINDOW = """
local count = redis.call('INCR', KEYS[1])
if count == 1 then
    redis.call('EXPIRE', KEYS[1], ARGV[2])
end
local limit = tonumber(ARGV[1])
return {count <= limit and 1 or 0, math.max(limit - count, 0)}
"""
FIXED_WINDOW_SHA = hashlib.sha1(FIXED_WINDOW.encode()).hexdigest()

LIMIT, WINDOW_SECONDS = 10, 60
REQUESTS = {"alice": 6, "bob": 10, "carol": 25, "dave": 40}


def check(client, user, run):
    allowed, remaining = client.eval_script(FIXED_WINDOW_SHA, FIXED_WINDOW, [user], [LIMIT, WINDOW_SECONDS],
                                            key_prefix=f"demo:{run}:")
    return allowed == 1, remaining


def run(host, port, log_file, own_server):
    client = _vorn_core.RedisClient(host, port, pool_size=4, log_file=log_file)
    print(f"Connected to {host}:{port}: {client.ping()}")
    client.load_script(FIXED_WINDOW)

    run_id = time.time_ns()  # a fresh window for every run
    requests = [user for user, count in REQUESTS.items() for _ in range(count)]
    random.Random(7).shuffle(requests)
    summary = {user: {"allowed": 0, "denied": 0, "left": LIMIT} for user in REQUESTS}
    for user in requests:
        allowed, left = check(client, user, run_id)
        summary[user]["allowed" if allowed else "denied"] += 1
        summary[user]["left"] = left

    print(f"\nLimit: {LIMIT} requests per {WINDOW_SECONDS} s window and user, requests in random order")
    print(f"{'user':<8}{'sent':>6}{'allowed':>9}{'denied':>8}{'left':>6}")
    for user, counts in summary.items():
        print(f"{user:<8}{REQUESTS[user]:>6}{counts['allowed']:>9}{counts['denied']:>8}{counts['left']:>6}")
        assert counts["allowed"] == min(REQUESTS[user], LIMIT), "the limiter let the wrong number through"

    checks = 20_000
    started = time.perf_counter()
    for _ in range(checks):
        check(client, "busy-user", run_id)
    elapsed = time.perf_counter() - started
    print(f"\n{checks:,} checks in {elapsed:.2f} s: {checks / elapsed:,.0f} checks per second "
          f"({elapsed / checks * 1e6:.0f} us each)")

    if not own_server:
        return  # never flush the scripts of a server that others may be using
    print("\nFlushing the server's script cache (SCRIPT FLUSH)...")
    send_command(port, "SCRIPT", "FLUSH")
    started = time.perf_counter()
    allowed, left = check(client, "erin", run_id)
    print(f"Next check: allowed={allowed}, left={left}, after {(time.perf_counter() - started) * 1000:.0f} ms: "
          "the client reloaded the script by itself. What its log says:")
    for line in Path(log_file).read_text().splitlines():
        if "[warning]" in line or "[error]" in line:
            print("   ", line)


def main():
    with server_from_command_line(__doc__.splitlines()[0]) as (host, port, folder, own_server):
        run(host, port, str(Path(folder) / "vorn.log"), own_server)

if __name__ == "__main__":
    main()
