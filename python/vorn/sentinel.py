"""The client for a Redis Sentinel set-up: the same native core as
vorn.Client, sending every call to the primary that the sentinels name for a
service, and following a failover by itself.

    client = vorn.connect("redis+sentinel://sentinel-1:26379,sentinel-2:26379/cache", timeout=0.1)
    limiter = vorn.Limiter(client, namespace="api", fail_open=True)
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from vorn import _engine
from vorn.options import describe_sentinel, sentinel_options


class SentinelClient(_engine.SentinelClient):
    """The client of a primary that Redis Sentinel watches, with the methods
    of vorn.Client.

    `sentinels` are the sentinels' addresses ("host:port", "host" for port
    26379, or (host, port)); `service_name` is the name they know the primary
    by. The sentinels are asked in turn, at once, and the address one names is
    used only if that server says it is the primary (ROLE). A call that
    cannot reach the primary, or that it answers READONLY (it was demoted),
    has the sentinels asked again (at most every 100 ms) and is resent once
    if they name another primary; meanwhile calls fail (UnreachableError), so
    a fail-open limiter allows them.

    `username` and `password` log in to the data nodes; `sentinel_username`
    and `sentinel_password` to the sentinels (for sentinels with
    `requirepass`). Every other option is vorn.Client's and applies to the
    primary's connections; TLS and the timeouts apply to the sentinels' too.
    """

    def __init__(self, sentinels: Iterable[str | tuple[str, int]] | str, service_name: str,
                 **options: Any) -> None:
        settings = sentinel_options(sentinels, service_name, **options)
        super().__init__(settings)
        self._where = describe_sentinel(settings)

    def __repr__(self) -> str:
        return f"<vorn.SentinelClient {self._where}>"
