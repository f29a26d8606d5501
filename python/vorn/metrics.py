"""What a limiter reports about each decision: a hook it calls, and a hook
that exports counts and latencies through prometheus-client.

A hook is called as hook(namespace, decision, seconds) after each hit and
each acquire (peeks are not counted), with the seconds the check took; a
denial from the deny cache reports its own, local, time. It runs on the
checking thread and should be quick; an exception from it propagates.
"""

from __future__ import annotations

import bisect
import threading
from collections import deque
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING

from vorn.decision import Decision
from vorn.limit import Limit

if TYPE_CHECKING:
    from prometheus_client.metrics_core import Metric
    from prometheus_client.registry import CollectorRegistry

DecisionHook = Callable[[str, Decision, float], None]

# The upper bounds of the latency buckets, in seconds.
LATENCY_BOUNDS = (0.00001, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.05, 0.25, 1.0)


def outcome(decision: Decision) -> str:
    """allowed, denied, failed_open or shadow_denied."""
    if decision.failed_open:
        return "failed_open"
    if decision.shadow_denied:
        return "shadow_denied"
    return "allowed" if decision.allowed else "denied"


def limit_label(limit: Limit | None) -> str:
    """A limit as written in code; empty for none."""
    return "" if limit is None else repr(limit)


class _Latency:
    def __init__(self) -> None:
        self.buckets = [0] * (len(LATENCY_BOUNDS) + 1)
        self.total = 0.0


class PrometheusMetrics:
    """A decision hook, and a prometheus-client collector registered in
    `registry` (by default prometheus-client's own), that exports
    `vorn_decisions_total` (labels namespace, limit, outcome) and the
    histogram `vorn_check_seconds` (label namespace).

    A decision only joins a queue, which is counted up when the metrics are
    collected or the queue holds `batch` decisions: right after a round trip
    even a few dictionary updates take microseconds, a large part of a fast
    check, and prometheus-client's own counters take several. Needs the
    prometheus-client package, imported only when this is made.
    """

    def __init__(self, registry: CollectorRegistry | None = None, prefix: str = "vorn", batch: int = 4096):
        import prometheus_client

        self._prefix = prefix
        self._batch = batch
        # Appended to and emptied from any thread: deque operations are atomic.
        self._queue: deque[tuple[str, Decision, float]] = deque()
        self._lock = threading.Lock()
        self._counts: dict[tuple[str, Limit | None, str], int] = {}
        self._latencies: dict[str, _Latency] = {}
        (prometheus_client.REGISTRY if registry is None else registry).register(self)

    def __call__(self, namespace: str, decision: Decision, seconds: float) -> None:
        self._queue.append((namespace, decision, seconds))
        if len(self._queue) >= self._batch:
            self._count_up()

    def _count_up(self) -> None:
        with self._lock:
            while True:
                try:
                    namespace, decision, seconds = self._queue.popleft()
                except IndexError:
                    return
                key = (namespace, decision.limit, outcome(decision))
                self._counts[key] = self._counts.get(key, 0) + 1
                latency = self._latencies.get(namespace)
                if latency is None:
                    latency = self._latencies[namespace] = _Latency()
                latency.buckets[bisect.bisect_left(LATENCY_BOUNDS, seconds)] += 1
                latency.total += seconds

    def collect(self) -> Iterator[Metric]:
        from prometheus_client.core import CounterMetricFamily, HistogramMetricFamily

        self._count_up()
        with self._lock:
            counts = dict(self._counts)
            latencies = {namespace: (list(latency.buckets), latency.total)
                         for namespace, latency in self._latencies.items()}
        decisions = CounterMetricFamily(f"{self._prefix}_decisions", "Rate-limit decisions by namespace, limit "
                                        "and outcome", labels=["namespace", "limit", "outcome"])
        for (namespace, limit, result), count in counts.items():
            decisions.add_metric([namespace, limit_label(limit), result], count)
        yield decisions
        timing = HistogramMetricFamily(f"{self._prefix}_check_seconds", "Time a rate-limit check took",
                                       labels=["namespace"])
        for namespace, (buckets, total) in latencies.items():
            cumulative, running = [], 0
            for bound, count in zip([*map(str, LATENCY_BOUNDS), "+Inf"], buckets):
                running += count
                cumulative.append((bound, float(running)))
            timing.add_metric([namespace], cumulative, total)
        yield timing
