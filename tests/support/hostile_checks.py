"""A limiter check sent as one native call (`check`) to a hostile server, for
the stress parts: the plan of one limit over the server's script "hostile",
and whether what came back is a well-formed outcome."""

from __future__ import annotations

from typing import Any

SCRIPT = "return 1"


def hostile_plan() -> Any:
    from vorn import _engine

    return _engine.CheckPlan("hostile", SCRIPT, [b"'stress':gcra:1:1:"], [1, 1, 1, 0])


def check_call(client: Any, plan: Any) -> Any:
    """The call as the limiter makes it: identity, key prefix, the server's clock, cost, a hit and a token."""
    return client.check(plan, "u", "vorn:{0123456789abcdef}:", -1, 1, 1, 7)


def is_outcome(result: Any) -> bool:
    """An outcome for a plan of one limit: (allowed, 0, remaining, retry_after or None, reset_after, shadow_denied)."""
    return (isinstance(result, tuple) and len(result) == 6 and type(result[0]) is bool and result[1] == 0
            and type(result[2]) is int and (result[3] is None or type(result[3]) is float)
            and type(result[4]) is float and type(result[5]) is bool)
