"""The vorn clients act on an error reply's code, never on words in its text:
only a NOSCRIPT reply reloads a script, and the class of what they raise
comes from the code (NOAUTH and WRONGPASS are authentication errors)."""

from __future__ import annotations

import hashlib

import pytest

import vorn
import vorn.asyncio

SCRIPT = "return 5"
SHA = hashlib.sha1(SCRIPT.encode()).hexdigest()


def eval_on(kind: str, port: int):
    """eval_script through a vorn client of this kind; its outcome or what it raised."""
    async def on_loop():
        async with vorn.asyncio.Client(port=port) as client:
            return await client.eval_script(SHA, SCRIPT, ["k"], [])

    try:
        if kind == "async":
            import asyncio

            return asyncio.run(on_loop())
        with vorn.Client(port=port) as client:
            return client.eval_script(SHA, SCRIPT, ["k"], [])
    except Exception as error:  # noqa: BLE001 (the outcome under test)
        return error


@pytest.mark.parametrize("kind", ["blocking", "async"])
@pytest.mark.parametrize("reply, reloads, error, message", [
    ("-NOSCRIPT No matching script. Please use EVAL.\r\n", True, None, None),
    ("-ERR Error running script: NOSCRIPT mentioned by the script\r\n", False, vorn.VornError,
     "Lua error: ERR Error running script: NOSCRIPT mentioned by the script"),
    ("-NOSCRIPTS are not a code\r\n", False, vorn.VornError, "Lua error: NOSCRIPTS are not a code"),
    ("-NOAUTH Authentication required.\r\n", False, vorn.AuthenticationError, "NOAUTH Authentication required"),
    ("-WRONGPASS invalid username-password pair\r\n", False, vorn.AuthenticationError, "WRONGPASS"),
    ("-READONLY You can't write against a read only replica.\r\n", False, vorn.ReadOnlyError, "READONLY"),
], ids=["NOSCRIPT", "NOSCRIPT in a script's error", "a longer first word", "NOAUTH", "WRONGPASS", "READONLY"])
def test_only_the_noscript_code_reloads(fake_redis, kind, reply, reloads, error, message):
    server = fake_redis(rules={"EVALSHA": [reply, ":5\r\n"]})
    outcome = eval_on(kind, server.port)
    commands = [args[0] for args in server.commands()]
    if reloads:
        assert outcome == [5]
        assert commands == [b"EVALSHA", b"SCRIPT", b"EVALSHA"]
    else:
        assert type(outcome) is error and message in str(outcome)
        assert not isinstance(outcome, (vorn.UnreachableError, vorn.ReplyTimeoutError))
        assert commands == [b"EVALSHA"]
