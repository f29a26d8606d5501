"""The switch that lets every check through, for an application's tests:
`vorn.testing.disabled()`, or the environment variable VORN_DISABLED=1.
While it is on, limiters send nothing: every hit, peek and acquire is
allowed with no figures (decision.limit is None, no headers), and refunds,
releases and resets do nothing."""

from __future__ import annotations

import os
from typing import Any

ENVIRONMENT_VARIABLE = "VORN_DISABLED"
_depth = 0

# Every check reads the variable, which is nearly always unset: os.environ.get
# raises and catches a KeyError inside for an unset name, which costs more
# than the rest of the check's Python work. The mapping behind os.environ,
# which it keeps up to date, answers without one.
_environ: Any = os.environ
_stored = getattr(_environ, "_data", None)
_stored_key = _environ.encodekey(ENVIRONMENT_VARIABLE) if _stored is not None else None


def _variable_value() -> str:
    if _stored is None:
        return os.environ.get(ENVIRONMENT_VARIABLE, "")
    value = _stored.get(_stored_key)
    return "" if value is None else _environ.decodevalue(value)


def checks_disabled() -> bool:
    return _depth > 0 or _variable_value() not in ("", "0")


def enter() -> None:
    global _depth
    _depth += 1


def leave() -> None:
    global _depth
    _depth -= 1
