"""The algorithm tables: (seconds after T0, cost) and the decision each hit
of a limit gets on the client's clock, window edges and bursts included. The
algorithm tests run them on every kind of client."""

import vorn

# A multiple of every period used here, so windows start on whole offsets.
T0 = 1_000_000_800.0
NEVER = None
MONTH = 31 * 86400

# (offset, cost) -> (allowed, remaining, retry_after, reset_after)
TABLES = {
    "gcra": (vorn.GCRA(rate=10, period=1, burst=3), [
        ((0, 1), (True, 2, None, 0.1)),
        ((0, 1), (True, 1, None, 0.2)),
        ((0, 1), (True, 0, None, 0.3)),
        ((0, 1), (False, 0, 0.1, 0.3)),  # the burst is spent: one interval to wait
        ((0.05, 1), (False, 0, 0.05, 0.25)),
        ((0.1, 1), (True, 0, None, 0.3)),  # exactly when the wait ends
        ((0.1, 2), (False, 0, 0.2, 0.3)),
        ((0.1, 4), (False, 0, NEVER, 0.3)),  # more than a burst holds
        ((1, 3), (True, 0, None, 0.3)),  # back to a full burst
        ((1.25, 0), (True, 2, None, 0.05)),
    ]),
    "fixed window": (vorn.FixedWindow(limit=3, period=10), [
        ((1, 1), (True, 2, None, 9.0)),
        ((2, 1), (True, 1, None, 8.0)),
        ((3, 2), (False, 1, 7.0, 7.0)),
        ((4, 1), (True, 0, None, 6.0)),  # the denied hit cost nothing
        ((9.999999, 1), (False, 0, 0.000001, 0.000001)),
        ((10, 1), (True, 2, None, 10.0)),  # a new window, on the clock
        ((10, 4), (False, 2, NEVER, 10.0)),
        ((25, 3), (True, 0, None, 5.0)),
    ]),
    # The previous window counts by the part of it still inside the last
    # period, rounded down: one microsecond after a window opens its
    # predecessor weighs a little less than whole.
    "sliding window": (vorn.SlidingWindow(limit=4, period=10), [
        ((0, 1), (True, 3, None, 10.000001)),
        ((2, 3), (True, 0, None, 15.500001)),
        ((5, 1), (False, 0, 5.000001, 12.500001)),
        ((10, 1), (False, 0, 0.000001, 7.500001)),  # previous window whole at its edge
        ((12.5, 2), (False, 1, 0.000001, 5.000001)),  # 4 x 0.75 = 3 of it left
        ((12.500001, 2), (True, 0, None, 12.5)),
        ((30, 1), (True, 3, None, 10.000001)),  # two windows on: forgotten
        ((30, 5), (False, 3, NEVER, 10.000001)),
    ]),
    "sliding log": (vorn.SlidingLog(limit=3, period=10), [
        ((0, 1), (True, 2, None, 10.0)),
        ((4, 2), (True, 0, None, 10.0)),
        ((6, 1), (False, 0, 4.0, 8.0)),  # the hit at 0 leaves at 10
        ((10, 2), (False, 1, 4.0, 4.0)),  # it has left; both hits at 4 still count
        ((10, 1), (True, 0, None, 10.0)),
        ((14, 4), (False, 2, NEVER, 6.0)),
        ((14, 2), (True, 0, None, 10.0)),
    ]),
    # Quotas whose products of counts and microseconds pass 2**53, where
    # Lua's numbers stop being exact. T0 is 957,600 s into a 31-day window.
    "fixed window, a billion a month": (vorn.FixedWindow(limit=10**9, period=MONTH), [
        ((0, 10**9 - 1), (True, 1, None, 1_720_800.0)),
        ((1, 2), (False, 1, 1_720_799.0, 1_720_799.0)),
        ((1, 1), (True, 0, None, 1_720_799.0)),
        ((1_720_800, 10**9), (True, 0, None, 2_678_400.0)),  # the next month
    ]),
    "sliding window, a billion a month": (vorn.SlidingWindow(limit=10**9, period=MONTH), [
        # The hits stop weighing 2,678 microseconds before the next window
        # ends: (10**9 - 1) × 2,678 µs is under a month, 10**9 × 2,679 µs over it.
        ((1_720_800, 10**9), (True, 0, None, 2 * 2_678_400 - 0.002678)),
        # 165,140.823168 s into the next window they weigh exactly
        # 938,343,480, which doubles compute as 938,343,479.99...
        ((1_720_800 + 2_678_400 + 165_140.823168, 1), (True, 61_656_519, None, 2_513_259.176833)),
        ((1_720_800 + 2_678_400 + 165_140.823168, 61_656_520), (False, 61_656_519, 0.000001, 2_513_259.176833)),
    ]),
}
