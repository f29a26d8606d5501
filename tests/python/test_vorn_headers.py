"""The rate-limit headers of checks with several limits, read back with a
parser of HTTP structured fields (the IETF draft's syntax), and the resets
they announce."""

from __future__ import annotations

import math

import http_sfv
import pytest

import vorn

PER_SECOND = vorn.GCRA(rate=5, period=1, burst=5)
PER_MINUTE = vorn.FixedWindow(20, 60)
PER_HOUR = vorn.SlidingWindow(100, 3600, name='hourly "api"')
SHADOW = vorn.FixedWindow(1000, 60, shadow=True)


def parsed_list(text: str) -> list[tuple[str, dict[str, object]]]:
    field = http_sfv.List()
    field.parse(text.encode())
    return [(item.value, dict(item.params)) for item in field]


def test_the_structured_style_lists_every_policy_and_binds_one(limiter):
    check = limiter("headers")
    limits = [PER_SECOND, PER_MINUTE, PER_HOUR, SHADOW]
    for _ in range(5):
        decision = check.hit("ann", limits, now=1_000_000.0)
    headers = decision.headers("structured", limits=limits)
    policies = parsed_list(headers["RateLimit-Policy"])
    assert policies == [(PER_SECOND.name, {"q": 5, "w": 1}), (PER_MINUTE.name, {"q": 20, "w": 60}),
                        ('hourly "api"', {"q": 100, "w": 3600})]
    (current,) = parsed_list(headers["RateLimit"])
    assert current == (decision.limit.name, {"r": decision.remaining, "t": math.ceil(decision.reset_after)})
    # The per-second limit binds: no hit left of its five.
    assert decision.limit == PER_SECOND and decision.remaining == 0
    denied = check.hit("ann", limits, now=1_000_000.0)
    assert not denied.allowed and "Retry-After" in denied.headers("structured", limits=limits)


@pytest.mark.parametrize("first, second, same", [
    (vorn.FixedWindow(10, 60), vorn.FixedWindow(10, 3600), False),
    (vorn.FixedWindow(10, 60), vorn.FixedWindow(10, 60), True),
    (vorn.GCRA(10, 1), vorn.GCRA(10, 1, burst=10), True),
    (vorn.GCRA(10, 1), vorn.GCRA(10, 1, burst=20), False),
    (vorn.SlidingWindow(10, 60), vorn.SlidingLog(10, 60), False),
])
def test_default_names_are_one_per_definition(first, second, same):
    assert (first.name == second.name) is same
    assert (first.key_text == second.key_text) is same


def test_a_name_must_be_printable_ascii():
    with pytest.raises(ValueError, match="printable ASCII"):
        vorn.FixedWindow(1, 60, name="caf\u00e9")


@pytest.mark.parametrize("style, reset_header", [("ratelimit", "RateLimit-Reset"), ("structured", "RateLimit")])
def test_the_announced_reset_never_exceeds_what_the_limit_can_take_back(limiter, style, reset_header):
    check = limiter("reset")
    window = vorn.SlidingWindow(3, 6)
    raw_resets, announced = [], []
    for step in range(60):
        now = 2_000_000.0 + step * 0.5
        decision = check.hit("ann", window, now=now)
        raw_resets.append(decision.reset_after)
        value = decision.headers(style, limits=window)[reset_header]
        announced.append(int(value) if style == "ratelimit" else dict(parsed_list(value))[window.name]["t"])
    # The sweep meets the counters outliving the window, and the headers still say at most 6 s.
    assert max(raw_resets) > 6
    assert max(announced) == 6
