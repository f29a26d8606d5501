"""The production client: the same native core as _vorn_core, reaching any
Redis (TCP or unix socket, TLS, AUTH with a password or an ACL user, a chosen
database), with reply timeouts, a circuit breaker, the interpreter lock
released while it waits, records sent to Python's logging, and safe to use
across fork().

    client = vorn.connect("rediss://app:secret@cache.internal:6380/2", timeout=0.1)
    limiter = vorn.Limiter(client, namespace="api")
"""

from __future__ import annotations

from typing import Any

from vorn import _engine
from vorn.options import client_options, describe


class Client(_engine.Client):
    """A pool of connections to one Redis server, opened as they are needed.

    Every wait is bounded: `connect_timeout` for a connect, `timeout` for the
    TLS handshake and log-in together, for a whole reply from the moment its
    command is written, and for the wait for a free connection of the pool
    (None waits for ever). A call that cannot reach the server is tried
    `retry_attempts` times in all, pausing `retry_backoff`, then twice that,
    ...; error replies and timeouts are not retried. Once nothing has
    answered for `breaker_window` seconds while calls fail to reach the
    server, calls fail at once with UnreachableError, but for one probe every
    `breaker_cooldown` seconds, whose answer closes the breaker
    (`breaker_window=0` turns this off).

    Records at `log_level` and above go to the `vorn.engine` logger, and to
    `log_file` when given. The options are those of vorn.options.OPTIONS.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 6379, **options: Any) -> None:
        settings = client_options(host=host, port=port, **options)
        super().__init__(settings)
        self._where = describe(settings)

    def __repr__(self) -> str:
        return f"<vorn.Client {self._where}>"
