"""The decision hook and the Prometheus export."""

import subprocess
import sys

import pytest
from prometheus_client import CollectorRegistry

import vorn
from vorn.metrics import PrometheusMetrics

T0 = 1_000_000_800.0


def test_the_hook_sees_each_hit_and_acquire_but_no_peek(limiter):
    seen = []
    check = limiter("shop", on_decision=lambda *call: seen.append(call), deny_cache=True)
    limit = vorn.GCRA(rate=1, period=60)
    check.hit("u", limit, now=T0)
    check.peek("u", limit, now=T0)
    check.hit("u", limit, now=T0)
    check.hit("u", limit, now=T0)  # from the deny cache
    check.acquire("u", vorn.Concurrency(1, 10)).release()
    assert [(namespace, decision.allowed) for namespace, decision, _ in seen] == [
        ("shop", True), ("shop", False), ("shop", False), ("shop", True)]
    assert all(0 < seconds < 5 for _, _, seconds in seen)


def test_prometheus_counts_each_outcome_per_namespace_and_limit(limiter, restartable_redis, client):
    registry = CollectorRegistry()
    metrics = PrometheusMetrics(registry)
    limit, trial = vorn.FixedWindow(1, 60), vorn.FixedWindow(2, 60, shadow=True)
    check = limiter("api", on_decision=metrics)
    for _ in range(2):
        check.hit("u", limit, now=T0)
    for _ in range(3):
        check.hit("u", trial, now=T0)
    gone = vorn.Limiter(vorn.Client("127.0.0.1", restartable_redis.port, retry_attempts=1), "down", fail_open=True,
                        on_decision=metrics)
    restartable_redis.stop()
    gone.hit("u", limit)

    def count(namespace, limit_text, outcome):
        return registry.get_sample_value("vorn_decisions_total",
                                         {"namespace": namespace, "limit": limit_text, "outcome": outcome})

    assert count("api", repr(limit), "allowed") == 1
    assert count("api", repr(limit), "denied") == 1
    assert count("api", repr(trial), "allowed") == 2
    assert count("api", repr(trial), "shadow_denied") == 1
    assert count("down", "", "failed_open") == 1
    assert registry.get_sample_value("vorn_check_seconds_count", {"namespace": "api"}) == 5


def test_importing_vorn_needs_none_of_the_optional_packages():
    code = ("import sys, vorn, vorn.metrics, vorn.decorator, vorn.middleware.wsgi; "
            "print(sorted({'flask', 'django', 'prometheus_client'} & set(sys.modules)))")
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip() == "[]"


def test_prometheus_metrics_need_prometheus_client(monkeypatch):
    monkeypatch.setitem(sys.modules, "prometheus_client", None)
    with pytest.raises(ImportError):
        PrometheusMetrics()
