"""What vorn's blocking clients add to the engine's classes they are made of."""

from __future__ import annotations

from collections.abc import Sequence
from typing import SupportsInt

from vorn import _engine

_native_eval_script = _engine.ScriptClient.eval_script


def eval_script(self: _engine.ScriptClient, script_sha: str | bytes, script_content: str | bytes,
                keys: Sequence[str | bytes], args: Sequence[SupportsInt], key_prefix: str | bytes = "") -> list[int]:
    """Runs a script with hashed, prefixed keys, loading it when the server lacks it."""
    # The native method reached with every argument in place: pybind11
    # handles a keyword argument some microseconds slower, a tenth of a round
    # trip on a local server.
    return _native_eval_script(self, script_sha, script_content, keys, args, key_prefix)
