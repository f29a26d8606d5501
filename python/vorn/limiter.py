"""The limiter: checks an identity against one or several limits in one
atomic script call on the server.

Safe to share between threads: it holds no state but caches of what it has
computed and loaded, each changed by single assignments under the interpreter
lock, and the deny cache, which has a lock of its own.
"""

from __future__ import annotations

import hashlib
import itertools
import logging
import math
import operator
import os
import secrets
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Protocol

from vorn.concurrency import Lease
from vorn.decision import Decision, RateLimitExceeded
from vorn.deny_cache import DenyCache
from vorn.limit import EXACT_LIMIT, KINDS, MICROSECONDS, Concurrency, Limit
from vorn.metrics import DecisionHook
from vorn.scripts import CLEAR, Script, check_script
from vorn.switch import checks_disabled

# The engine hashes every key text and puts the check's key prefix in front:
# no identity ever appears in a key name on the server.
KEY_PREFIX = "vorn:"
SERVER_CLOCK = -1
# During an outage, a fail-open limiter reports at most one record per this many seconds.
FAILED_OPEN_REPORT_SECONDS = 1.0
# What the script is asked to do.
PEEK, HIT, REFUND, RELEASE = 0, 1, 2, 3

log = logging.getLogger("vorn")

Limits = Limit | Iterable[Limit]


def key_prefix(namespace_start: str, identity: str) -> str:
    """The prefix of every key of one identity's checks: "vorn:{<tag>}:".

    The hash tag puts all keys of a check in one Redis Cluster slot, so that a
    multi-limit check stays one atomic script call on one node; different
    identities spread over the slots. The tag is a hash of the namespace and
    the identity, never the identity itself. A single server gets the same
    layout.
    """
    tag = hashlib.sha256(f"{namespace_start}{identity}".encode("utf-8", "surrogatepass")).hexdigest()[:16]
    return f"{KEY_PREFIX}{{{tag}}}:"


class EngineClient(Protocol):
    """What a limiter needs of its client: _vorn_core.RedisClient, or any
    object that loads and runs scripts the same way and raises RuntimeError
    when it cannot."""

    def load_script(self, script: str, /) -> str: ...

    def eval_script(self, script_sha: str, script_content: str, keys: Sequence[str], args: Sequence[int],
                    key_prefix: str = "", /) -> list[int]: ...


def _token_counter() -> itertools.count[int]:
    return itertools.count(secrets.randbits(51))


# Tokens count on from a random start, fresh in every process (a forked
# child draws its own), so that two clients never send the same token.
_tokens = _token_counter()


def _draw_tokens_afresh() -> None:
    global _tokens
    _tokens = _token_counter()


os.register_at_fork(after_in_child=_draw_tokens_afresh)


def _next_token() -> int:
    """Names one call, so that the engine's repeat of a call whose reply was
    lost finds it already applied: odd and below 2**52; a peek sends 0."""
    return next(_tokens) % 2**51 * 2 + 1


@dataclass(frozen=True)
class _Plan:
    """What a call with one set of limits sends, computed once."""

    limits: tuple[Limit, ...]
    script: Script
    key_starts: tuple[str, ...]
    args: tuple[int, ...]
    # Whether it holds concurrency limits, which only acquire takes.
    leases: bool


@dataclass(slots=True)
class _Check:
    """One check on its way, from its arguments to its decision."""

    cost: int
    clock: int
    # The deny cache's answer, when it has one: nothing is sent.
    answer: Decision | None = None
    cache_key: tuple[str, Limit | tuple[Limit, ...]] | None = None
    local_now: float = 0.0
    # For the decision hook: when the check began, None when not reported.
    started: float | None = None


class _Checks:
    """What the limiter and the asyncio limiter (vorn.asyncio.Limiter) share:
    the plans of calls, the arguments of each check, the deny cache, the
    decoding of a reply, the fail-open policy and the decision hook. Only the
    sending differs: a blocking call, or an awaited one."""

    def __init__(self, client: object, namespace: str, fail_open: bool, shadow: bool,
                 deny_cache: DenyCache | bool, on_decision: DecisionHook | None):
        self._client = client
        self._namespace = namespace
        self._fail_open = fail_open
        self._shadow = shadow
        self._deny_cache = deny_cache if isinstance(deny_cache, DenyCache) else DenyCache() if deny_cache else None
        self._on_decision = on_decision
        # The namespace's repr ends where the limit begins, whatever it holds.
        self._key_start = f"{namespace!r}:"
        self._plans: dict[Limit | tuple[Limit, ...], _Plan] = {}
        self._failed_open_unreported = 0
        self._failed_open_reported_at = -math.inf

    @property
    def namespace(self) -> str:
        return self._namespace

    def _begin(self, identity: str, limits: Limits, cost: int, now: float | None, mode: int) -> _Check:
        """Checks the arguments and asks the deny cache; sends nothing."""
        check = _Check(_checked_cost(cost), _clock(now))
        if checks_disabled():
            check.answer = Decision(True, None, None, None, None)
            return check
        if mode == HIT and self._on_decision is not None:
            check.started = time.perf_counter()
        cache = self._deny_cache
        if cache is not None:
            check.local_now = time.monotonic() if now is None else now
            check.cache_key = (identity, limits if isinstance(limits, (Limit, tuple)) else tuple(limits))
            check.answer = cache.lookup(check.cache_key, check.cost, check.local_now)
            if check.answer is not None and check.started is not None:
                self._report(check.answer, check.started)
        return check

    def _call(self, check: _Check, identity: str, limits: Limits, mode: int, token: int,
              leasing: bool) -> tuple[_Plan, list[str], list[int], str]:
        """The plan, keys, arguments and key prefix of the script call of a check."""
        plan = self._plan(limits)
        if plan.leases and mode == HIT and not leasing:
            raise TypeError("a concurrency limit is taken with acquire, which releases it")
        keys = [start + identity for start in plan.key_starts]
        return plan, keys, [check.clock, check.cost, mode, token, *plan.args], key_prefix(self._key_start, identity)

    def _failed(self, error: RuntimeError) -> Decision:
        """The decision when the engine could not check: the error raised,
        or an allowed check marked failed_open."""
        if not self._fail_open:
            raise error
        self._warn_failed_open(error)
        return Decision(True, None, None, None, None, failed_open=True)

    def _end(self, check: _Check, plan: _Plan | None, decision: Decision) -> Decision:
        if check.cache_key is not None and not decision.allowed and plan is not None and not plan.leases:
            assert self._deny_cache is not None
            self._deny_cache.remember(check.cache_key, check.cost, check.local_now, decision)
        if check.started is not None:
            self._report(decision, check.started)
        return decision

    def _warn_failed_open(self, error: RuntimeError) -> None:
        # One record a second at most: during an outage every check fails
        # open, and a record for each would flood the log and cost more than
        # the check itself.
        self._failed_open_unreported += 1
        now = time.monotonic()
        if now - self._failed_open_reported_at >= FAILED_OPEN_REPORT_SECONDS:
            log.warning("vorn: %d check(s) failed open since the last report; the latest: %s",
                        self._failed_open_unreported, error)
            self._failed_open_unreported = 0
            self._failed_open_reported_at = now

    def _report(self, decision: Decision, started: float) -> None:
        assert self._on_decision is not None
        self._on_decision(self._namespace, decision, time.perf_counter() - started)

    def _send_args(self, identity: str, limits: Limits, cost: int, mode: int, token: int,
                   clock: int) -> tuple[str, str, list[str], list[int], str]:
        """eval_script's arguments for a call whose reply only says it ran."""
        plan = self._plan(limits)
        keys = [start + identity for start in plan.key_starts]
        return (plan.script.sha, plan.script.text, keys, [clock, cost, mode, token, *plan.args],
                key_prefix(self._key_start, identity))

    def _reset_args(self, identity: str, limits: Limits) -> tuple[str, str, list[str], list[int], str]:
        keys = [start + identity for start in self._plan(limits).key_starts]
        return CLEAR.sha, CLEAR.text, keys, [], key_prefix(self._key_start, identity)

    def _forget(self, identity: str) -> None:
        if self._deny_cache is not None:
            self._deny_cache.forget(identity)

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
                     tuple(number for limit in unique
                           for number in (limit.code, *limit.script_args, int(self._shadow or limit.shadow))),
                     any(isinstance(limit, Concurrency) for limit in unique))

    def _new_script(self, script: Script) -> None:
        """A plan needs this script; the engine loads a missing one anyway."""


class Limiter(_Checks):
    """Checks identities against limits kept on the server of `client`.

    `namespace` keeps apart limiters that share a server. With `fail_open`,
    a check that the engine cannot complete (RuntimeError) is allowed and
    marked `failed_open`; by default the RuntimeError is raised. With
    `shadow`, every limit is a shadow one: decisions are made and counted
    but never deny. `deny_cache` (True for one of default size, or a
    DenyCache) remembers denials until their wait ends. `on_decision` is
    called after each hit and acquire (see vorn.metrics).
    """

    def __init__(self, client: EngineClient, namespace: str = "default", *, fail_open: bool = False,
                 shadow: bool = False, deny_cache: DenyCache | bool = False,
                 on_decision: DecisionHook | None = None):
        super().__init__(client, namespace, fail_open, shadow, deny_cache, on_decision)
        self._client: EngineClient = client
        self._loaded: set[str] = set()
        # Loaded now, so that the first hit does not meet a missing script.
        try:
            if checks_disabled():
                return
            for kind in KINDS:
                self._load(check_script(frozenset([kind.code])))
            self._load(CLEAR)
        except RuntimeError:
            if not fail_open:
                raise
            log.warning("vorn: scripts not loaded; the first checks will load them")

    def hit(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Decision:
        """Counts `cost` against every limit if all of them allow it, else
        against none. `now` (seconds since 1970) replaces the server's clock."""
        return self._check(identity, limits, cost, now, HIT, _next_token())

    def peek(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Decision:
        """The decision a hit of `cost` would get now; counts nothing."""
        return self._check(identity, limits, cost, now, PEEK, 0)

    def acquire(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Lease:
        """Takes a lease of `cost` from each Concurrency limit and counts
        `cost` against the rate limits given with them, all in one call, or
        raises RateLimitExceeded. Release the lease when the request ends,
        best with `with limiter.acquire(...):`."""
        token = _next_token()
        decision = self._check(identity, limits, cost, now, HIT, token, leasing=True)
        if not decision.allowed:
            raise RateLimitExceeded(decision)
        if decision.failed_open or decision.limit is None:
            return Lease(decision, None)
        return Lease(decision, lambda: self._send(identity, limits, cost, RELEASE, token, SERVER_CLOCK))

    def refund(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> None:
        """Gives back `cost` already counted against each limit, never more
        than it holds (a refund of hits that have left the window gives back
        nothing). Raises the engine's RuntimeError whatever the policy."""
        cost = _checked_cost(cost)
        if checks_disabled():
            return
        plan = self._plan(limits)
        refusing = [limit for limit in plan.limits if not limit.refundable]
        if refusing:
            raise ValueError(f"nothing to refund on {refusing[0]!r}: release its lease instead")
        self._send(identity, limits, cost, REFUND, _next_token(), _clock(now))
        self._forget(identity)

    def reset(self, identity: str, limits: Limits) -> None:
        """Forgets what the identity has used of these limits. Raises the
        engine's RuntimeError whatever the policy."""
        if checks_disabled():
            return
        self._client.eval_script(*self._reset_args(identity, limits))
        self._forget(identity)

    def _check(self, identity: str, limits: Limits, cost: int, now: float | None, mode: int, token: int,
               leasing: bool = False) -> Decision:
        check = self._begin(identity, limits, cost, now, mode)
        if check.answer is not None:
            return check.answer
        plan = None
        try:
            plan, keys, args, prefix = self._call(check, identity, limits, mode, token, leasing)
            decision = _decode(self._client.eval_script(plan.script.sha, plan.script.text, keys, args, prefix),
                               plan.limits)
        except RuntimeError as error:
            decision = self._failed(error)
        return self._end(check, plan, decision)

    def _send(self, identity: str, limits: Limits, cost: int, mode: int, token: int, clock: int) -> None:
        self._client.eval_script(*self._send_args(identity, limits, cost, mode, token, clock))

    def _new_script(self, script: Script) -> None:
        if script.sha not in self._loaded:
            self._load(script)

    def _load(self, script: Script) -> None:
        self._client.load_script(script.text)
        self._loaded.add(script.sha)


def _decode(reply: list[int], limits: tuple[Limit, ...]) -> Decision:
    """The decision in a script's reply; a reply of another shape is the
    engine's kind of failure, so that the fail-open policy covers it."""
    try:
        allowed, chosen, remaining, retry, reset, shadow_denied = reply
        if chosen < 1:
            raise IndexError(chosen)
        return Decision(allowed == 1, limits[chosen - 1], remaining,
                        None if retry < 0 else retry / MICROSECONDS, reset / MICROSECONDS,
                        shadow_denied=shadow_denied == 1)
    except (TypeError, ValueError, IndexError) as error:
        raise RuntimeError(f"vorn: unexpected reply from the check script: {reply!r}") from error


def _checked_cost(cost: int) -> int:
    cost = operator.index(cost)
    if not 0 <= cost < EXACT_LIMIT:
        raise ValueError(f"cost must be a whole number from 0 to 2**52 - 1, got {cost}")
    return cost


def _clock(now: float | None) -> int:
    if now is None:
        return SERVER_CLOCK
    if not (math.isfinite(now) and 0 <= round(now * MICROSECONDS) < EXACT_LIMIT):
        raise ValueError(f"now must be between 1970 and 2**52 microseconds later, got {now}")
    return round(now * MICROSECONDS)
