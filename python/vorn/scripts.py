"""The Lua scripts and their SHA-1 names, made once per process.

Each kind of limit is one Lua file defining a table of functions. A check
runs one script: the shared prelude, the files of the kinds that its limits
use, their registration under their numbers, and the runner that applies a
hit only when every limit allows it. So a call with GCRA limits alone runs
the GCRA script, and a GCRA limit checked together with a sliding window runs
the script that holds both, still in one atomic call.
"""

from __future__ import annotations

import functools
import hashlib
from dataclasses import dataclass
from pathlib import Path

from vorn.limit import KINDS, Limit

LUA_FOLDER = Path(__file__).parent / "lua"
KIND_OF_CODE: dict[int, type[Limit]] = {kind.code: kind for kind in KINDS}


@dataclass(frozen=True)
class Script:
    text: str
    sha: str

    @classmethod
    def of(cls, text: str) -> Script:
        return cls(text, hashlib.sha1(text.encode()).hexdigest())


def _read(name: str) -> str:
    return (LUA_FOLDER / name).read_text()


def _registration(kind: type[Limit]) -> str:
    return f"algorithms[{kind.code}] = {Path(kind.lua_file).stem}"


@functools.cache
def check_script(codes: frozenset[int]) -> Script:
    """The script that checks, refunds and releases limits of these kinds."""
    kinds = [KIND_OF_CODE[code] for code in sorted(codes)]
    parts = ([_read("prelude.lua")] + [_read(kind.lua_file) for kind in kinds]
             + ["\n".join(_registration(kind) for kind in kinds) + "\n", _read("runner.lua")])
    return Script.of("\n".join(parts))


CLEAR = Script.of("""-- Forgets the state behind every key given.
return {redis.call('DEL', unpack(KEYS))}
""")
