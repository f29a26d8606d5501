"""What a call asks of the check script: the number it reads in its mode
argument."""

from __future__ import annotations

from enum import IntEnum


class Mode(IntEnum):
    # The decision a hit would get; counts nothing.
    PEEK = 0
    # Counts the cost if every limit allows it.
    HIT = 1
    # Gives back cost already counted.
    REFUND = 2
    # Ends the leases a hit took.
    RELEASE = 3
