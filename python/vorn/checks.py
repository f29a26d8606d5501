"""What the blocking limiter (vorn.Limiter) and the asyncio one
(vorn.asyncio.Limiter) share: the plans of calls, the arguments of each
check, the deny cache, the decoding of a reply, the fail-open policy and the
decision hook. Only the sending differs: a blocking call, or an awaited one.

On vorn's own clients a check is one native call (`check`), which builds the
keys and arguments from the plan and decodes the reply in the engine; any
other client gets eval_script's arguments and its reply is decoded here.
"""

from __future__ import annotations

import abc
import functools
import hashlib
import logging
import math
import operator
import time
from collections.abc import Iterable
from dataclasses import dataclass

from vorn import _engine
from vorn.decision import Decision
from vorn.deny_cache import DenyCache, DenyKey
from vorn.errors import ReplyTimeoutError, UnreachableError
from vorn.limit import EXACT_LIMIT, MICROSECONDS, Concurrency, Limit
from vorn.metrics import DecisionHook
from vorn.modes import Mode
from vorn.scripts import CLEAR, Script, check_script
from vorn.switch import checks_disabled

# The engine hashes every key text and puts the check's key prefix in front:
# no identity ever appears in a key name on the server.
KEY_PREFIX = "vorn:"
SERVER_CLOCK = -1
# During an outage, a fail-open limiter reports at most one record per this many seconds.
FAILED_OPEN_REPORT_SECONDS = 1.0

log = logging.getLogger("vorn")

Limits = Limit | Iterable[Limit]
LimitsKey = Limit | tuple[Limit, ...]
# (allowed, index of the limit in the plan, remaining, retry_after, reset_after, shadow_denied)
Outcome = tuple[bool, int, int, float | None, float, bool]


class NativeCheck(abc.ABC):
    """The clients that make a whole check in one call, `check(plan,
    identity, key_prefix, clock, cost, mode, token)` answering an Outcome (or
    an awaitable of one): the engine's classes, and vorn's clients that pass
    calls on to them, each registered where it is defined."""

    @abc.abstractmethod
    def check(self, plan: _engine.CheckPlan, identity: object, key_prefix: str | bytes, clock: int, cost: int,
              mode: int, token: int) -> object: ...


for _native_class in (_engine.ScriptClient, _engine.AsyncClient, _engine.MemoryClient):
    NativeCheck.register(_native_class)


def is_outage(error: BaseException) -> bool:
    """Whether a check failed for an outage, which `fail_open` covers: no
    connection, no reply in time, the circuit breaker open. Anything else is
    a mistake that no policy should hide (a refused log-in, a wrong database,
    an error reply, a reply of the wrong shape, a client used from another
    event loop, or a client that cannot tell an outage apart)."""
    return isinstance(error, (UnreachableError, ReplyTimeoutError))


# The identities met last: hashing one costs more than finding it again.
@functools.lru_cache(maxsize=4096)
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


def identity_bytes(identity: str) -> bytes:
    """An identity as the bytes of its keys: UTF-8, and any text a str can
    hold, lone surrogates included (a crafted name must get a decision like
    any other)."""
    if not isinstance(identity, str):
        raise TypeError(f"an identity is a str, got {type(identity).__name__}")
    return identity.encode("utf-8", "surrogatepass")


@dataclass(frozen=True)
class Plan:
    """What a call with one set of limits sends, computed once."""

    limits: tuple[Limit, ...]
    script: Script
    # The start of each limit's key text, which the identity ends.
    key_starts: tuple[bytes, ...]
    args: tuple[int, ...]
    # Whether it holds concurrency limits, which only acquire takes.
    leases: bool
    # The most a check may take: its limits' least.
    max_cost: int
    # The same plan held by the engine, for a client that checks natively.
    native: _engine.CheckPlan | None

    def keys(self, identity: str) -> list[bytes]:
        who = identity_bytes(identity)
        return [start + who for start in self.key_starts]

    def decision(self, outcome: Outcome) -> Decision:
        """The decision of a native check's outcome."""
        allowed, index, remaining, retry_after, reset_after, shadow_denied = outcome
        return Decision(allowed, self.limits[index], remaining, retry_after, reset_after, False, shadow_denied)


@dataclass(slots=True)
class Check:
    """One check on its way, from its arguments to its decision."""

    cost: int
    clock: int
    # The deny cache's answer, when it has one: nothing is sent.
    answer: Decision | None = None
    cache_key: DenyKey | None = None
    local_now: float = 0.0
    # For the decision hook: when the check began, None when not reported.
    started: float | None = None


class Checks:
    """The state and steps a limiter of either kind is made of."""

    def __init__(self, client: object, namespace: str, fail_open: bool, shadow: bool,
                 deny_cache: DenyCache | bool, on_decision: DecisionHook | None):
        self._client = client
        self._native = isinstance(client, NativeCheck)
        self._namespace = namespace
        self._fail_open = fail_open
        self._shadow = shadow
        self._deny_cache = deny_cache if isinstance(deny_cache, DenyCache) else DenyCache() if deny_cache else None
        self._on_decision = on_decision
        # The namespace's repr ends where the limit begins, whatever it holds.
        self._key_start = f"{namespace!r}:"
        self._plans: dict[LimitsKey, Plan] = {}
        # The limits of the last call and their plan: most calls pass the
        # same definition again, found without hashing it.
        self._last: tuple[object, Plan | None] = (None, None)
        self._failed_open_unreported = 0
        self._failed_open_reported_at = -math.inf

    @property
    def namespace(self) -> str:
        return self._namespace

    def _begin(self, identity: str, limits: Limits, cost: int, now: float | None, mode: Mode) -> Check:
        """Checks the arguments and asks the deny cache; sends nothing."""
        check = Check(checked_cost(cost), clock(now))
        if checks_disabled():
            check.answer = Decision(True, None, None, None, None)
            return check
        if mode == Mode.HIT and self._on_decision is not None:
            check.started = time.perf_counter()
        cache = self._deny_cache
        if cache is not None:
            # Denials made on the server's clock are timed on this process's
            # monotonic clock, those made at a given `now` on the caller's
            # clock: each is only ever compared with times of its own clock.
            check.local_now = time.monotonic() if now is None else now
            check.cache_key = DenyKey(self._key_start, identity, _limits_key(limits), now is None)
            check.answer = cache.lookup(check.cache_key, check.cost, check.local_now)
            if check.answer is not None and check.started is not None:
                self._report(check.answer, check.started)
        return check

    def _checked_plan(self, check: Check, limits: Limits, mode: Mode, leasing: bool) -> Plan:
        """The plan of a check, which must allow its mode and cost."""
        plan = self._plan(limits)
        if plan.leases and mode == Mode.HIT and not leasing:
            raise TypeError("a concurrency limit is taken with acquire, which releases it")
        if check.cost > plan.max_cost:
            bounded = next(limit for limit in plan.limits if limit.max_cost == plan.max_cost)
            raise ValueError(f"cost is {check.cost}, beyond the {plan.max_cost:,} a call may take of "
                             f"{bounded!r}: the server keeps an entry per unit, and a call's work grows with them")
        return plan

    def _script_call(self, check: Check, plan: Plan, identity: str, mode: Mode,
                     token: int) -> tuple[str, str, list[bytes], list[int], str]:
        """eval_script's arguments for a check on a client that cannot check natively."""
        return (plan.script.sha, plan.script.text, plan.keys(identity),
                [check.clock, check.cost, mode, token, *plan.args], key_prefix(self._key_start, identity))

    def _failed(self, error: RuntimeError) -> Decision:
        """The decision when the engine could not check: the error raised,
        or, for an outage under the fail-open policy, an allowed check marked
        failed_open."""
        if not (self._fail_open and is_outage(error)):
            raise error
        self._warn_failed_open(error)
        return Decision(True, None, None, None, None, failed_open=True)

    def _end(self, check: Check, plan: Plan | None, decision: Decision) -> Decision:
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

    def _send_args(self, identity: str, limits: Limits, cost: int, mode: Mode, token: int,
                   clock: int) -> tuple[str, str, list[bytes], list[int], str]:
        """eval_script's arguments for a call whose reply only says it ran."""
        plan = self._plan(limits)
        return (plan.script.sha, plan.script.text, plan.keys(identity), [clock, cost, mode, token, *plan.args],
                key_prefix(self._key_start, identity))

    def _refund_args(self, identity: str, limits: Limits, cost: int, token: int,
                     now: float | None) -> tuple[str, str, list[bytes], list[int], str]:
        cost = checked_cost(cost)
        refusing = [limit for limit in self._plan(limits).limits if not limit.refundable]
        if refusing:
            raise ValueError(f"nothing to refund on {refusing[0]!r}: release its lease instead")
        return self._send_args(identity, limits, cost, Mode.REFUND, token, clock(now))

    def _reset_args(self, identity: str, limits: Limits) -> tuple[str, str, list[bytes], list[int], str]:
        return CLEAR.sha, CLEAR.text, self._plan(limits).keys(identity), [], key_prefix(self._key_start, identity)

    def _forget(self, identity: str) -> None:
        if self._deny_cache is not None:
            self._deny_cache.forget(self._key_start, identity)

    def _plan(self, limits: Limits) -> Plan:
        last, plan = self._last
        if limits is last and plan is not None:
            return plan
        plan = self._find_plan(limits)
        if isinstance(limits, (Limit, tuple)):  # a list may change before it comes again
            self._last = (limits, plan)
        return plan

    def _find_plan(self, limits: Limits) -> Plan:
        key = _limits_key(limits)
        plan = self._plans.get(key)
        if plan is None:
            plan = self._make_plan((key,) if isinstance(key, Limit) else key)
            self._plans[key] = plan
        return plan

    def _make_plan(self, limits: tuple[Limit, ...]) -> Plan:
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
        key_starts = tuple(f"{self._key_start}{limit.key_text}:".encode("utf-8", "surrogatepass")
                           for limit in unique)
        args = tuple(number for limit in unique
                     for number in (limit.code, *limit.script_args, int(self._shadow or limit.shadow)))
        native = _engine.CheckPlan(script.sha, script.text, list(key_starts), list(args)) if self._native else None
        return Plan(unique, script, key_starts, args, any(isinstance(limit, Concurrency) for limit in unique),
                    min(limit.max_cost for limit in unique), native)

    def _new_script(self, script: Script) -> None:
        """A plan needs this script; the engine loads a missing one anyway."""


def _limits_key(limits: Limits) -> LimitsKey:
    return limits if isinstance(limits, (Limit, tuple)) else tuple(limits)


def decode(reply: list[int], limits: tuple[Limit, ...]) -> Decision:
    """The decision in a script's reply; a reply of another shape is a
    RuntimeError that no policy hides."""
    try:
        allowed, chosen, remaining, retry, reset, shadow_denied = reply
        if chosen < 1:
            raise IndexError(chosen)
        return Decision(allowed == 1, limits[chosen - 1], remaining,
                        None if retry < 0 else retry / MICROSECONDS, reset / MICROSECONDS,
                        shadow_denied=shadow_denied == 1)
    except (TypeError, ValueError, IndexError) as error:
        raise RuntimeError(f"vorn: unexpected reply from the check script: {reply!r}") from error


def checked_cost(cost: int) -> int:
    cost = operator.index(cost)
    if not 0 <= cost < EXACT_LIMIT:
        raise ValueError(f"cost must be a whole number from 0 to 2**52 - 1, got {cost}")
    return cost


def clock(now: float | None) -> int:
    """The script's clock argument: whole microseconds, or the server's clock."""
    if now is None:
        return SERVER_CLOCK
    if not (math.isfinite(now) and 0 <= round(now * MICROSECONDS) < EXACT_LIMIT):
        raise ValueError(f"now must be between 1970 and 2**52 microseconds later, got {now}")
    return round(now * MICROSECONDS)
