"""The switch that lets every check through, for an application's tests:
`vorn.testing.disabled()`, or the environment variable VORN_DISABLED=1.
While it is on, limiters send nothing: every hit, peek and acquire is
allowed with no figures (decision.limit is None, no headers), and refunds,
releases and resets do nothing."""

from __future__ import annotations

import os

ENVIRONMENT_VARIABLE = "VORN_DISABLED"
_depth = 0


def checks_disabled() -> bool:
    return _depth > 0 or os.environ.get(ENVIRONMENT_VARIABLE, "") not in ("", "0")


def enter() -> None:
    global _depth
    _depth += 1


def leave() -> None:
    global _depth
    _depth -= 1
