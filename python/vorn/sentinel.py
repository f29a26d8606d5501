"""The client for a Redis Sentinel set-up: the same native core as
vorn.Client, sending every call to the primary that the sentinels name for a
service, and following a failover by itself.

    client = vorn.connect("redis+sentinel://sentinel-1:26379,sentinel-2:26379/cache", timeout=0.1)
    limiter = vorn.Limiter(client, namespace="api", fail_open=True)
"""

from __future__ import annotations

from collections.abc import Iterable
from types import TracebackType
from typing import Any
from urllib.parse import SplitResult

from vorn import _engine
from vorn.client import engine_settings
from vorn.cluster import _node

DEFAULT_SENTINEL_PORT = 26379
SENTINEL_SCHEMES = ("redis+sentinel", "rediss+sentinel")


def sentinel_arguments(sentinels: Iterable[str | tuple[str, int]] | str, service_name: str,
                       sentinel_username: str | None, sentinel_password: str | None,
                       options: dict[str, Any]) -> dict[str, Any]:
    """The engine's arguments for a sentinel client's options, checked:
    ValueError names an impossible one."""
    if isinstance(sentinels, str):
        sentinels = sentinels.split(",")
    addresses = [_node(sentinel if not isinstance(sentinel, str) or ":" in sentinel
                       else f"{sentinel}:{DEFAULT_SENTINEL_PORT}") for sentinel in sentinels]
    if not addresses:
        raise ValueError("Sentinel needs at least one sentinel address")
    if not isinstance(service_name, str) or not service_name:
        raise ValueError(f"Sentinel needs the name of the service it watches, got {service_name!r}")
    if "unix_socket" in options:
        raise ValueError("a primary found by Sentinel is reached over TCP, not a unix socket")
    if sentinel_password is None and sentinel_username is not None:
        raise ValueError("a sentinel_username needs a sentinel_password")
    settings = engine_settings(addresses[0][0], addresses[0][1], **options)
    for name in ("host", "port", "unix_socket"):
        del settings[name]
    return dict(settings, sentinels=addresses, service_name=service_name,
                sentinel_username=sentinel_username or "", sentinel_password=sentinel_password or "")


def sentinel_of_url(parts: SplitResult) -> dict[str, Any]:
    """The sentinels, the service and the database that a redis+sentinel://
    URL names: host:port, comma-separated, then /service_name[/db]."""
    where = parts.netloc.rpartition("@")[2]
    sentinels = [sentinel for sentinel in where.split(",") if sentinel]
    path = [step for step in parts.path.split("/") if step]
    if not sentinels or not 1 <= len(path) <= 2:
        raise ValueError(f"a Sentinel URL is redis+sentinel://host:port[,host:port...]/service_name[/db], "
                         f"got {parts.geturl()!r}")
    settings: dict[str, Any] = {"sentinels": sentinels, "service_name": path[0]}
    if len(path) == 2:
        try:
            settings["db"] = int(path[1])
        except ValueError:
            raise ValueError(f"the URL's database must be a number: {parts.geturl()!r}") from None
    if parts.scheme == "rediss+sentinel":
        settings["tls"] = True
    return settings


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

    def __init__(self, sentinels: Iterable[str | tuple[str, int]] | str, service_name: str, *,
                 sentinel_username: str | None = None, sentinel_password: str | None = None,
                 **options: Any) -> None:
        arguments = sentinel_arguments(sentinels, service_name, sentinel_username, sentinel_password, options)
        super().__init__(**arguments)
        scheme = "rediss+sentinel" if arguments["tls"] else "redis+sentinel"
        self._where = (f"{scheme}://" + ",".join(f"{host}:{port}" for host, port in arguments["sentinels"])
                       + f"/{service_name}")

    def __repr__(self) -> str:
        return f"<vorn.SentinelClient {self._where}>"

    def __enter__(self) -> SentinelClient:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
