"""The Lua scripts and their SHA-1 names, made once per process.

Each algorithm is one Lua file. A check runs one script: the shared prelude,
the files of the algorithms that its limits use, and the runner that applies
a hit only when every limit allows it. So a call with GCRA limits alone runs
the GCRA script, and a GCRA limit checked together with a sliding window runs
the script that holds both, still in one atomic call.
"""

from __future__ import annotations

import functools
import hashlib
from dataclasses import dataclass
from pathlib import Path

from vorn.limit import FIXED_WINDOW_CODE, GCRA_CODE, SLIDING_LOG_CODE, SLIDING_WINDOW_CODE

LUA_FOLDER = Path(__file__).parent / "lua"
ALGORITHM_FILES = {
    GCRA_CODE: "gcra.lua",
    FIXED_WINDOW_CODE: "fixed_window.lua",
    SLIDING_WINDOW_CODE: "sliding_window.lua",
    SLIDING_LOG_CODE: "sliding_log.lua",
}


@dataclass(frozen=True)
class Script:
    text: str
    sha: str

    @classmethod
    def of(cls, text: str) -> Script:
        return cls(text, hashlib.sha1(text.encode()).hexdigest())


def _read(name: str) -> str:
    return (LUA_FOLDER / name).read_text()


@functools.cache
def check_script(codes: frozenset[int]) -> Script:
    """The script that checks limits of these algorithms."""
    parts = [_read("prelude.lua")] + [_read(ALGORITHM_FILES[code]) for code in sorted(codes)]
    return Script.of("\n".join(parts + [_read("runner.lua")]))


CLEAR = Script.of("""-- Forgets the state behind every key given.
return {redis.call('DEL', unpack(KEYS))}
""")
