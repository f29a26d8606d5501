"""The one-call check of vorn's clients (`check`), which builds a check's
keys and arguments from its plan and decodes the reply in the engine: the
same decisions as the eval_script path that any other client takes, and the
same refusals."""

import hashlib
import random
import re

import pytest

import vorn
from vorn import _engine
from vorn.checks import NativeCheck


class PassingOn:
    """A client that is not one of vorn's: its limiter sends eval_script."""

    def __init__(self, client):
        self.client = client

    def load_script(self, script):
        return self.client.load_script(script)

    def eval_script(self, *args):
        return self.client.eval_script(*args)


LIMITS = [vorn.GCRA(5, 1, burst=8), vorn.FixedWindow(7, 2), vorn.SlidingWindow(9, 3), vorn.SlidingLog(6, 2),
          vorn.GCRA(3, 1, shadow=True)]


def test_a_check_gets_the_same_decisions_natively_and_through_eval_script():
    native, passing = vorn.Limiter(vorn.connect("memory://")), vorn.Limiter(PassingOn(vorn.connect("memory://")))
    assert native._native and not passing._native
    draw = random.Random(7)
    now = 1_700_000_000.0
    for _ in range(400):
        now += draw.choice([0.0, 0.001, 0.05, 0.3, 1.7])
        limits = draw.sample(LIMITS, draw.randint(1, 3))
        identity, cost = draw.choice(["alice", "bob", "user\udfff"]), draw.choice([0, 1, 1, 2, 5])
        call = draw.choice(["hit", "hit", "peek", "refund"])
        if call == "refund":
            native.refund(identity, limits, cost, now=now)
            passing.refund(identity, limits, cost, now=now)
            continue
        assert getattr(native, call)(identity, limits, cost, now=now) == \
            getattr(passing, call)(identity, limits, cost, now=now)


REPLIES = {
    "a limit the plan lacks": [1, 2, 5, -1, 0, 0],
    "no limit": [1, 0, 5, -1, 0, 0],
    "a negative limit": [0, -1, 5, 10, 10, 0],
    "five numbers": [1, 1, 5, -1, 0],
    "seven numbers": [1, 1, 5, -1, 0, 0, 0],
    "one number": [7],
}


@pytest.mark.parametrize("reply", REPLIES.values(), ids=REPLIES)
def test_a_reply_of_another_shape_is_refused_whatever_the_client(on_each_client, reply):
    if on_each_client.name == "vorn_core":
        pytest.skip("_vorn_core's client checks through eval_script")
    client = on_each_client.client()
    assert isinstance(client, NativeCheck)  # every client of vorn's own
    text = f"return {{{', '.join(map(str, reply))}}}" if len(reply) > 1 else f"return {reply[0]}"
    plan = _engine.CheckPlan(hashlib.sha1(text.encode()).hexdigest(), text, [b"'t':gcra:1:1:"], [1, 1, 1, 0])
    shown = re.escape(f"unexpected reply from the check script: [{', '.join(map(str, reply))}]")
    with pytest.raises(vorn.VornError, match=shown):
        on_each_client.call(lambda: client.check(plan, "u", "vorn:{0123456789abcdef}:", -1, 1, 0, 1))


@pytest.mark.parametrize("identity", [5, b"alice", None], ids=["int", "bytes", "None"])
def test_an_identity_that_is_not_a_str_is_refused_on_every_client(on_each_client, identity):
    with pytest.raises(TypeError, match=f"an identity is a str, got {type(identity).__name__}"):
        on_each_client.limiter().hit(identity, vorn.GCRA(1, 1))
