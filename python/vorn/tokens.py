"""The tokens that name calls, so that the engine's repeat of a call whose
reply was lost finds it already applied and counts nothing twice."""

from __future__ import annotations

import itertools
import os
import secrets


def _token_counter() -> itertools.count[int]:
    return itertools.count(secrets.randbits(51))


# Tokens count on from a random start, fresh in every process (a forked
# child draws its own), so that two clients never send the same token.
_tokens = _token_counter()


def _draw_tokens_afresh() -> None:
    global _tokens
    _tokens = _token_counter()


os.register_at_fork(after_in_child=_draw_tokens_afresh)


def next_token() -> int:
    """A token for one call: odd and below 2**52 (a peek sends 0)."""
    return next(_tokens) % 2**51 * 2 + 1
