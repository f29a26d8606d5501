"""The limiter: checks an identity against one or several limits in one
atomic script call on the server.

Safe to share between threads: it holds no state but caches of what it has
computed and loaded, each changed by single assignments under the interpreter
lock, and the deny cache, which has a lock of its own.
"""

from __future__ import annotations

import logging
from collections.abc import Sequence
from typing import Protocol

from vorn.checks import SERVER_CLOCK, Checks, Limits, decode, is_outage, key_prefix
from vorn.concurrency import Lease
from vorn.decision import Decision, RateLimitExceeded
from vorn.deny_cache import DenyCache
from vorn.fallback import memory_fallback
from vorn.limit import KINDS
from vorn.metrics import DecisionHook
from vorn.modes import Mode
from vorn.scripts import CLEAR, Script, check_script
from vorn.switch import checks_disabled
from vorn.tokens import next_token

__all__ = ["EngineClient", "Limiter", "Limits", "key_prefix"]

log = logging.getLogger("vorn")


class EngineClient(Protocol):
    """What a limiter needs of its client: _vorn_core.RedisClient, or any
    object that loads and runs scripts the same way (keys arrive as UTF-8
    bytes) and raises RuntimeError when it cannot; vorn's clients raise
    UnreachableError or ReplyTimeoutError for an outage, the one failure that
    `fail_open` covers."""

    def load_script(self, script: str, /) -> str: ...

    def eval_script(self, script_sha: str, script_content: str, keys: Sequence[bytes], args: Sequence[int],
                    key_prefix: str = "", /) -> list[int]: ...


class Limiter(Checks):
    """Checks identities against limits kept on the server of `client`.

    `namespace` keeps apart limiters that share a server. With `fail_open`,
    a check that meets an outage (UnreachableError, ReplyTimeoutError) is
    allowed and marked `failed_open`; by default, and for every other
    failure whatever the policy, the error is raised. With `shadow`, every
    limit is a shadow one: decisions are made and counted but never deny.
    `deny_cache` (True for one of default size, or a DenyCache) remembers
    denials until their wait ends. `on_decision` is called after each hit and
    acquire (see vorn.metrics). With `fallback="memory"`, checks that meet
    an outage are made on an embedded engine in this process, each limit
    divided by `fallback_divisor` (see vorn.fallback), until the server
    answers again; their decisions have `fallback` set.
    """

    def __init__(self, client: EngineClient, namespace: str = "default", *, fail_open: bool = False,
                 shadow: bool = False, deny_cache: DenyCache | bool = False,
                 on_decision: DecisionHook | None = None, fallback: str | None = None,
                 fallback_divisor: int = 1):
        super().__init__(client, namespace, fail_open, shadow, deny_cache, on_decision)
        self._fallback = memory_fallback(fallback, namespace, shadow, fallback_divisor)
        self._client: EngineClient = client
        self._loaded: set[str] = set()
        # Loaded now, so that the first hit does not meet a missing script.
        try:
            if checks_disabled():
                return
            for kind in KINDS:
                self._load(check_script(frozenset([kind.code])))
            self._load(CLEAR)
        except RuntimeError as error:
            # A limiter made during an outage works as its checks would: on
            # its fallback, or failing open, if it has either.
            if not ((fail_open or self._fallback is not None) and is_outage(error)):
                raise
            log.warning("vorn: scripts not loaded; the first checks will load them")

    def hit(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Decision:
        """Counts `cost` against every limit if all of them allow it, else
        against none. `now` (seconds since 1970) replaces the server's clock."""
        return self._check(identity, limits, cost, now, Mode.HIT, next_token())

    def peek(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Decision:
        """The decision a hit of `cost` would get now; counts nothing."""
        return self._check(identity, limits, cost, now, Mode.PEEK, 0)

    def acquire(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> Lease:
        """Takes a lease of `cost` from each Concurrency limit and counts
        `cost` against the rate limits given with them, all in one call, or
        raises RateLimitExceeded. Release the lease when the request ends,
        best with `with limiter.acquire(...):`."""
        token = next_token()
        decision = self._check(identity, limits, cost, now, Mode.HIT, token, leasing=True)
        if not decision.allowed:
            raise RateLimitExceeded(decision)
        if decision.failed_open or decision.limit is None:
            return Lease(decision, None)
        if decision.fallback and self._fallback is not None:
            return self._fallback.lease(decision, identity, limits, cost, token)
        release = self._send_args(identity, limits, cost, Mode.RELEASE, token, SERVER_CLOCK)
        return Lease(decision, lambda: self._client.eval_script(*release))

    def refund(self, identity: str, limits: Limits, cost: int = 1, *, now: float | None = None) -> None:
        """Gives back `cost` already counted against each limit, never more
        than it holds (a refund of hits that have left the window gives back
        nothing). Raises the engine's RuntimeError whatever the policy."""
        if checks_disabled():
            return
        try:
            self._client.eval_script(*self._refund_args(identity, limits, cost, next_token(), now))
        except RuntimeError as error:
            if self._fallback is None or not is_outage(error):
                raise
            self._fallback.refund(identity, limits, cost, now)
        self._forget(identity)

    def reset(self, identity: str, limits: Limits) -> None:
        """Forgets what the identity has used of these limits. Raises the
        engine's RuntimeError whatever the policy."""
        if checks_disabled():
            return
        try:
            self._client.eval_script(*self._reset_args(identity, limits))
        except RuntimeError as error:
            if self._fallback is None or not is_outage(error):
                raise
            self._fallback.reset(identity, limits)
        self._forget(identity)

    def _check(self, identity: str, limits: Limits, cost: int, now: float | None, mode: Mode, token: int,
               leasing: bool = False) -> Decision:
        check = self._begin(identity, limits, cost, now, mode)
        if check.answer is not None:
            return check.answer
        plan = None
        try:
            plan = self._checked_plan(check, limits, mode, leasing)
            if plan.native is not None:
                decision = plan.decision(self._client.check(  # type: ignore[attr-defined]
                    plan.native, identity, key_prefix(self._key_start, identity), check.clock, check.cost, mode,
                    token))
            else:
                decision = decode(self._client.eval_script(*self._script_call(check, plan, identity, mode, token)),
                                  plan.limits)
        except RuntimeError as error:
            if self._fallback is None or not is_outage(error):
                decision = self._failed(error)
            else:
                decision = self._fallback.check(identity, limits, cost, now, mode, token, leasing)
        return self._end(check, plan, decision)

    def _new_script(self, script: Script) -> None:
        if script.sha not in self._loaded:
            self._load(script)

    def _load(self, script: Script) -> None:
        self._client.load_script(script.text)
        self._loaded.add(script.sha)
