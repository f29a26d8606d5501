"""Rate limiting with the vorn package: four simulated users send requests for
one minute against two limits checked together, a GCRA limit (2 requests a
second, bursts of up to 5) and a sliding window (30 requests a minute). The
table shows what each user got; then one client's checks per second.

    python examples/rate_limit.py [--host HOST --port PORT | --memory]

Without --port it starts a private redis-server on a free port and stops it at
the end; with --memory it runs on the embedded engine, with no server at all.
The minute is simulated (each check passes its time as `now`), so the table is
the same on every run.
"""

import random
import sys
import time
from pathlib import Path

import vorn
from private_redis import server_from_command_line

LIMITS = [vorn.GCRA(rate=2, period=1, burst=5), vorn.SlidingWindow(limit=30, period=60)]
LIMIT_NAMES: dict[vorn.Limit | None, str] = {LIMITS[0]: "GCRA", LIMITS[1]: "window"}

# user: (seconds between requests, requests sent together)
USERS = {"alice": (4.0, 1), "bob": (1.0, 1), "carol": (20.0, 8), "dave": (0.2, 1)}
MINUTE = 60


def requests(start: float) -> list[tuple[float, str]]:
    """(time, user) of every request of the simulated minute, in time order."""
    jitter = random.Random(7)
    sent = []
    for user, (gap, together) in USERS.items():
        at = start + jitter.uniform(0, gap)
        while at < start + MINUTE:
            sent += [(at, user)] * together
            at += gap
    return sorted(sent)


def simulate(limiter: vorn.Limiter, start: float) -> None:
    rows = {user: {"sent": 0, "allowed": 0, "GCRA": 0, "window": 0, "wait": 0.0} for user in USERS}
    example = None
    for at, user in requests(start):
        decision = limiter.hit(user, LIMITS, now=at)
        row = rows[user]
        row["sent"] += 1
        if decision.allowed:
            row["allowed"] += 1
            continue
        row[LIMIT_NAMES[decision.limit]] += 1
        row["wait"] = max(row["wait"], decision.retry_after or 0)
        example = example or (user, at - start, decision.headers())

    print(f"One minute against {LIMITS[0]} and {LIMITS[1]}, checked together:\n")
    print(f"{'user':<7}{'sent':>6}{'allowed':>9}{'denied':>8}{'by GCRA':>9}{'by window':>11}{'longest wait':>14}")
    for user, row in rows.items():
        denied = row["sent"] - row["allowed"]
        wait = f"{row['wait']:.2f} s" if denied else "-"
        print(f"{user:<7}{row['sent']:>6}{row['allowed']:>9}{denied:>8}{row['GCRA']:>9}{row['window']:>11}{wait:>14}")
    if example:
        user, second, headers = example
        print(f"\nThe first denial ({user}, at {second:.1f} s) answers with: {headers}")


def measure(limiter: vorn.Limiter) -> None:
    checks, users = 20_000, [f"user:{n}" for n in range(1000)]
    started = time.perf_counter()
    for n in range(checks):
        limiter.hit(users[n % len(users)], LIMITS)
    elapsed = time.perf_counter() - started
    print(f"\n{checks:,} checks of both limits on the engine's clock in {elapsed:.2f} s: "
          f"{checks / elapsed:,.0f} checks per second ({elapsed / checks * 1e6:.0f} us each)")


def run(client: vorn.Client | vorn.MemoryClient, where: str) -> None:
    print(f"{where}: {client.ping()}\n")
    run_id = time.time_ns()  # fresh counters on every run
    simulate(vorn.Limiter(client, namespace=f"demo-{run_id}"), start=float(int(time.time()) // MINUTE * MINUTE))
    measure(vorn.Limiter(client, namespace=f"load-{run_id}"))


def main() -> None:
    if sys.argv[1:] == ["--memory"]:
        run(vorn.connect("memory://"), "The embedded engine, in this process")
        return
    with server_from_command_line(__doc__.splitlines()[0]) as (host, port, folder, _):
        # The production client: the native core, warnings to Python's logging
        # and to the run's log file, bounded waits.
        client = vorn.Client(host, port, pool_size=4, log_file=str(Path(folder) / "vorn.log"))
        run(client, f"Connected to {host}:{port}")


if __name__ == "__main__":
    main()
