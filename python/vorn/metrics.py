"""What a limiter reports about each decision: a hook it calls, and a hook
that exports counts and latencies through prometheus-client.

A hook is called as hook(namespace, decision, seconds) after each hit and
each acquire (peeks are not counted), with the seconds the check took; a
denial from the deny cache reports its own, local, time. It runs on the
checking thread and should be quick; an exception from it propagates.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from vorn.decision import Decision

if TYPE_CHECKING:
    from prometheus_client import CollectorRegistry

DecisionHook = Callable[[str, Decision, float], None]


def outcome(decision: Decision) -> str:
    """allowed, denied, failed_open or shadow_denied."""
    if decision.failed_open:
        return "failed_open"
    if decision.shadow_denied:
        return "shadow_denied"
    return "allowed" if decision.allowed else "denied"


def limit_label(decision: Decision) -> str:
    """The limit a decision describes, as written in code; empty when none."""
    return "" if decision.limit is None else repr(decision.limit)


class PrometheusMetrics:
    """A decision hook counting decisions in `vorn_decisions_total` (labels
    namespace, limit, outcome) and timing checks in `vorn_check_seconds`
    (label namespace), in `registry` (by default prometheus-client's own).
    Needs the prometheus-client package, imported only when this is made."""

    def __init__(self, registry: CollectorRegistry | None = None, prefix: str = "vorn"):
        import prometheus_client

        chosen = prometheus_client.REGISTRY if registry is None else registry
        self.decisions: Any = prometheus_client.Counter(
            f"{prefix}_decisions", "Rate-limit decisions by namespace, limit and outcome",
            ["namespace", "limit", "outcome"], registry=chosen)
        self.latency: Any = prometheus_client.Histogram(
            f"{prefix}_check_seconds", "Time a rate-limit check took", ["namespace"], registry=chosen,
            buckets=(0.00001, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.05, 0.25, 1.0))

    def __call__(self, namespace: str, decision: Decision, seconds: float) -> None:
        self.decisions.labels(namespace, limit_label(decision), outcome(decision)).inc()
        self.latency.labels(namespace).observe(seconds)
