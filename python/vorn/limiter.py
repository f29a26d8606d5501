"""The limiter: checks an identity against one or several limits in one
atomic script call on the server.

Safe to share between threads: it holds no state but caches of what it has
computed and loaded, each changed by single assignments under the interpreter
lock.
"""

from __future__ import annotations

import itertools
import logging
import math
import operator
import os
import secrets
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from _vorn_core import RedisClient
from vorn.decision import Decision
from vorn.limit import EXACT_LIMIT, MICROSECONDS, Limit
from vorn.scripts import ALGORITHM_FILES, CLEAR, Script, check_script

# The engine hashes every key text and puts this in front: no identity ever
# appears in a key name on the server.
KEY_PREFIX = "vorn:"
SERVER_CLOCK = -1

log = logging.getLogger("vorn")

Limits = Limit | Iterable[Limit]


def _token_counter() -> itertools.count[int]:
    return itertools.count(secrets.randbits(51))


# Hit tokens count on from a random start, fresh in every process (a forked
# child draws its own), so that two clients never send the same token.
_tokens = _token_counter()


def _draw_tokens_afresh() -> None:
    global _tokens
    _tokens = _token_counter()


os.register_at_fork(after_in_child=_draw_tokens_afresh)


@dataclass(frozen=True)
class _Plan:
    """What a call with one set of limits sends, computed once."""

    limits: tuple[Limit, ...]
    script: Script
    key_starts: tuple[str, ...]
    args: tuple[int, ...]


class _Checks:
    """What the limiter and the asyncio limiter (vorn.asyncio.Limiter) share:
    the plans of calls, the arguments of each check, the decoding of its
    reply and the fail-open policy. Only the sending differs."""

    def __init__(self, client: Any, namespace: str, fail_open: bool):
        self._client = client
        self._fail_open = fail_open
        # The namespace's repr ends where the limit begins, whatever it holds.
        self._key_start = f"{namespace!r}:"
        self._plans: dict[Limit | tuple[Limit, ...], _Plan] = {}

    def _check_call(self, identity: str, limits: Limits, cost: int, now: float | None,
                    apply: bool) -> tuple[_Plan, list[str], list[int]]:
        """The plan, keys and arguments of a hit (`apply`) or a peek."""
        cost = operator.index(cost)
        if not 0 <= cost < EXACT_LIMIT:
            raise ValueError(f"cost must be a whole number from 0 to 2**52 - 1, got {cost}")
        clock = SERVER_CLOCK if now is None else _microseconds(now)
        # Names this hit, so that the engine's repeat of a call whose reply was
        # lost finds it already counted: odd and below 2**52; a peek sends 0.
        token = next(_tokens) % 2**51 * 2 + 1 if apply else 0
        plan = self._plan(limits)
        keys = [start + identity for start in plan.key_starts]
        return plan, keys, [clock, cost, apply, token, *plan.args]

    def _reset_keys(self, identity: str, limits: Limits) -> list[str]:
        return [start + identity for start in self._plan(limits).key_starts]

    def _failed_open(self, error: RuntimeError) -> Decision:
        """The decision when the engine could not check; raises the error
        unless the policy is to fail open."""
        if not self._fail_open:
            raise error
        log.warning("vorn: check failed open: %s", error)
        return Decision(True, None, None, None, None, failed_open=True)

    def _plan(self, limits: Limits) -> _Plan:
        key = limits if isinstance(limits, (Limit, tuple)) else tuple(limits)
        plan = self._plans.get(key)
        if plan is None:
            plan = self._make_plan((key,) if isinstance(key, Limit) else key)
            self._plans[key] = plan
        return plan

    def _make_plan(self, limits: tuple[Limit, ...]) -> _Plan:
        # Definitions that differ only in form (a burst equal to the rate,
        # given or left out) share a key: each is checked once.
        by_key: dict[str, Limit] = {}
        for limit in limits:
            if not isinstance(limit, Limit):
                raise TypeError(f"not a limit: {limit!r}")
            by_key.setdefault(limit.key_text, limit)
        unique = tuple(by_key.values())
        if not unique:
            raise ValueError("a check needs at least one limit")
        script = check_script(frozenset(limit.code for limit in unique))
        self._new_script(script)
        return _Plan(unique, script,
                     tuple(f"{self._key_start}{limit.key_text}:" for limit in unique),
                     tuple(number for limit in unique for number in (limit.code, *limit.script_args)))

    def _new_script(self, script: Script) -> None:
        """A plan needs this script; the engine loads a missing one anyway."""


def _decode(reply: list[int], limits: tuple[Limit, ...]) -> Decision:
    allowed, chosen, remaining, retry, reset = reply
    return Decision(allowed == 1, limits[chosen - 1], remaining,
                    None if retry < 0 else retry / MICROSECONDS, reset / MICROSECONDS)


class Limiter(_Checks):
    """Checks identities against limits kept on the server of `client`.

    `namespace` keeps apart limiters that share a server. With `fail_open`,
    a check that the engine cannot complete (RuntimeError) is allowed and
    marked `failed_open`; by default the RuntimeError is raised.
    """

    def __init__(self, client: RedisClient, namespace: str = "default", *, fail_open: bool = False):
        super().__init__(client, namespace, fail_open)
        self._loaded: set[str] = set()
        # Loaded now, so that the first hit does not meet a missing script.
        try:
            for code in ALGORITHM_FILES:
                self._load(check_script(frozenset([code])))
            self._load(CLEAR)
        except RuntimeError:
            if not fail_open:
                raise
            log.warning("vorn: scripts not loaded; the first checks will load them")

    def hit(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Decision:
        """Counts `cost` against every limit if all of them allow it, else
        against none. `now` (seconds since 1970) replaces the server's clock."""
        return self._check(identity, limits, cost, now, apply=True)

    def peek(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Decision:
        """Whether a hit of `cost` would be allowed now; counts nothing."""
        return self._check(identity, limits, cost, now, apply=False)

    def reset(self, identity: str, limits: Limits) -> None:
        """Forgets what the identity has used of these limits. Raises the
        engine's RuntimeError whatever the policy."""
        self._client.eval_script(CLEAR.sha, CLEAR.text, self._reset_keys(identity, limits), [], KEY_PREFIX)

    def _check(self, identity: str, limits: Limits, cost: int, now: float | None, apply: bool) -> Decision:
        try:
            plan, keys, args = self._check_call(identity, limits, cost, now, apply)
            reply = self._client.eval_script(plan.script.sha, plan.script.text, keys, args, KEY_PREFIX)
        except RuntimeError as error:
            return self._failed_open(error)
        return _decode(reply, plan.limits)

    def _new_script(self, script: Script) -> None:
        if script.sha not in self._loaded:
            self._load(script)

    def _load(self, script: Script) -> None:
        self._client.load_script(script.text)
        self._loaded.add(script.sha)


def _microseconds(now: float) -> int:
    if not (math.isfinite(now) and 0 <= round(now * MICROSECONDS) < EXACT_LIMIT):
        raise ValueError(f"now must be between 1970 and 2**52 microseconds later, got {now}")
    return round(now * MICROSECONDS)
