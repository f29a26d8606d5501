"""Rate limiters on Redis through the _vorn_core engine: one atomic script
call per check, however many limits it checks.

    limiter = vorn.Limiter(_vorn_core.RedisClient("127.0.0.1", port), namespace="api")
    decision = limiter.hit("user:42", [vorn.GCRA(rate=10, period=1, burst=20),
                                       vorn.SlidingWindow(limit=500, period=3600)])
"""

from importlib.metadata import PackageNotFoundError, version

from vorn.client import Client
from vorn.cluster import ClusterClient
from vorn.concurrency import Lease
from vorn.connecting import connect
from vorn.decision import Decision, RateLimitExceeded
from vorn.deny_cache import DenyCache
from vorn.errors import (
    AuthenticationError,
    ConfigurationError,
    ReadOnlyError,
    ReplyTimeoutError,
    UnreachableError,
    VornError,
)
from vorn.limit import GCRA, Concurrency, FixedWindow, Limit, SlidingLog, SlidingWindow
from vorn.limiter import Limiter
from vorn.memory import AsyncMemoryClient, MemoryClient
from vorn.sentinel import SentinelClient

try:
    __version__ = version("vorn-core")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["GCRA", "AsyncMemoryClient", "AuthenticationError", "Client", "ClusterClient", "Concurrency",
           "ConfigurationError", "Decision", "DenyCache", "FixedWindow", "Lease", "Limit", "Limiter", "MemoryClient",
           "RateLimitExceeded", "ReadOnlyError", "ReplyTimeoutError", "SentinelClient", "SlidingLog", "SlidingWindow",
           "UnreachableError", "VornError",
           "connect"]
