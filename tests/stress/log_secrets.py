"""Nothing secret in the log: calls with recognisable keys and arguments on
every path that writes records (success, the script reload after SCRIPT FLUSH,
error replies, a server that is away, a console logger), then a search of the
log file for the keys, their SHA-256 digests (the names the server sees) and
the argument values.

    python log_secrets.py --result FILE
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import secrets
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "examples"))

BAD_ARGUMENT = "return redis.call('INCRBY', KEYS[1], 'not-a-number')"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--result")
    options = parser.parse_args()

    import _vorn_core
    from engine_demo import FIXED_WINDOW, FIXED_WINDOW_SHA
    from support.servers import RedisServer

    tag = secrets.token_hex(4)
    keys = [f"user-{tag}-alice@example.org", f"session-{tag}-7f3a", f"ip-{tag}-203.0.113.9"]
    values = [86753090000 + int(tag, 16), 424242000 + int(tag, 16)]
    needles = keys + [hashlib.sha256(key.encode()).hexdigest() for key in keys] + [str(value) for value in values]
    calls = failed = 0
    reasons: dict[str, int] = {}

    def call(function, *args, **keywords):
        nonlocal calls, failed
        calls += 1
        try:
            return function(*args, **keywords)
        except RuntimeError as error:
            failed += 1
            reason = str(error).split(": ")[0]  # the server's own text follows "Lua error: "
            reasons[reason] = reasons.get(reason, 0) + 1

    with tempfile.TemporaryDirectory(prefix="vorn-secrets-") as folder:
        log_file = Path(folder) / "vorn.log"
        console_file = Path(folder) / "console.txt"
        server = RedisServer(Path(folder))
        server.start()
        # The console logger writes to file descriptor 1: catch it in a file.
        sys.stdout.flush()
        saved_stdout = os.dup(1)
        with open(console_file, "wb") as console:
            os.dup2(console.fileno(), 1)
        try:
            client = _vorn_core.RedisClient("127.0.0.1", server.port, pool_size=2, log_file=str(log_file),
                                            enable_console_logging=True)
            bad_sha = hashlib.sha1(BAD_ARGUMENT.encode()).hexdigest()
            for round in range(20):
                call(client.eval_script, FIXED_WINDOW_SHA, FIXED_WINDOW, keys, values, key_prefix="rl:")
                call(client.eval_sha, FIXED_WINDOW_SHA, keys, values)
                call(client.eval_script, bad_sha, BAD_ARGUMENT, keys, values)
                if round % 5 == 0:
                    server("SCRIPT", "FLUSH")
            server.stop()
            call(client.eval_script, FIXED_WINDOW_SHA, FIXED_WINDOW, keys, values)
            call(client.eval_sha, FIXED_WINDOW_SHA, keys, values)
            server.start()
            call(client.eval_script, FIXED_WINDOW_SHA, FIXED_WINDOW, keys, values)
        finally:
            os.dup2(saved_stdout, 1)
            os.close(saved_stdout)
            server.stop()
        text = log_file.read_text(errors="replace") + console_file.read_text(errors="replace")

    found = [needle for needle in needles if needle in text]
    record = {
        "part": "nothing secret in the log",
        "tried": f"{len(keys)} keys, {len(values)} arguments on every logging path; "
                 f"{text.count(chr(10))} lines of log file and console searched",
        "calls": calls,
        "failed": failed,
        "why": ", ".join(f"{count} {reason}" for reason, count in reasons.items()) + " (as intended)",
        "crashes": 0,
        "leaks": f"{len(found)} keys, digests or arguments found in the log",
        "problems": [f"the log holds {needle!r}" for needle in found],
    }
    if options.result:
        with open(options.result, "a") as file:
            file.write(json.dumps(record) + "\n")
    print(json.dumps(record, indent=1))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
