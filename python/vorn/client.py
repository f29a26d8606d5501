"""The production client: the same native core as _vorn_core, reaching any
Redis (TCP or unix socket, TLS, AUTH with a password or an ACL user, a chosen
database), with reply timeouts, a circuit breaker, the interpreter lock
released while it waits, records sent to Python's logging, and safe to use
across fork().

    client = vorn.connect("rediss://app:secret@cache.internal:6380/2", timeout=0.1)
    limiter = vorn.Limiter(client, namespace="api")
"""

from __future__ import annotations

import logging
import math
from types import TracebackType
from typing import TYPE_CHECKING, Any
from urllib.parse import parse_qs, unquote, urlsplit

from vorn import _engine

if TYPE_CHECKING:
    from vorn.cluster import ClusterClient
    from vorn.sentinel import SentinelClient

ENGINE_LOGGER = "vorn.engine"


def _milliseconds(name: str, seconds: float | None, *, allow_none: bool) -> int:
    if seconds is None:
        if allow_none:
            return 0
        raise ValueError(f"{name} must be a positive number of seconds")
    if not (isinstance(seconds, (int, float)) and math.isfinite(seconds) and seconds > 0):
        also = " or None" if allow_none else ""
        raise ValueError(f"{name} must be a positive number of seconds{also}, got {seconds!r}")
    milliseconds = math.ceil(seconds * 1000)
    if milliseconds > 2**31 - 1:
        raise ValueError(f"{name} is too long: {seconds!r} s")
    return milliseconds


def _count(name: str, value: int, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not least <= value <= 2**31 - 1:
        raise ValueError(f"{name} must be a whole number of at least {least}, got {value!r}")
    return value


def _check_port(port: int) -> None:
    if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
        raise ValueError(f"port must be between 1 and 65535, got {port!r}")


def engine_settings(host: str = "127.0.0.1", port: int = 6379, *,
                    unix_socket: str | None = None, username: str | None = None,
                    password: str | None = None, db: int = 0,
                    tls: bool = False, tls_ca_file: str | None = None, tls_ca_path: str | None = None,
                    tls_cert_file: str | None = None, tls_key_file: str | None = None,
                    tls_server_name: str | None = None, tls_verify: bool = True,
                    pool_size: int = 8, connect_timeout: float = 0.25, timeout: float | None = 0.25,
                    retry_attempts: int = 2, retry_backoff: float = 0.02,
                    breaker_threshold: int = 3, breaker_cooldown: float = 1.0,
                    log_level: int = logging.WARNING, log_file: str | None = None) -> dict[str, Any]:
    """The engine's arguments for the options of Client (and of
    vorn.asyncio.Client and, but for the address, vorn.ClusterClient),
    checked: ValueError names an impossible one."""
    if unix_socket is None:
        _check_port(port)
    if isinstance(db, bool) or not isinstance(db, int) or db < 0:
        raise ValueError(f"db must be a database number (0 or more), got {db!r}")
    if password is None and username is not None:
        raise ValueError("a username needs a password")
    if retry_backoff < 0 or not math.isfinite(retry_backoff):
        raise ValueError(f"retry_backoff must be 0 or more seconds, got {retry_backoff!r}")
    if breaker_cooldown < 0 or not math.isfinite(breaker_cooldown):
        raise ValueError(f"breaker_cooldown must be 0 or more seconds, got {breaker_cooldown!r}")
    return dict(
        host=host, port=port if unix_socket is None else 1, unix_socket=unix_socket or "",
        username=username or "", password=password or "", database=db,
        tls=tls, tls_ca_file=tls_ca_file or "", tls_ca_path=tls_ca_path or "",
        tls_cert_file=tls_cert_file or "", tls_key_file=tls_key_file or "",
        tls_server_name=tls_server_name or "", tls_verify=tls_verify,
        pool_size=_count("pool_size", pool_size, 1),
        connect_timeout_ms=_milliseconds("connect_timeout", connect_timeout, allow_none=False),
        reply_timeout_ms=_milliseconds("timeout", timeout, allow_none=True),
        retry_attempts=_count("retry_attempts", retry_attempts, 1),
        retry_step_ms=round(retry_backoff * 1000),
        breaker_threshold=_count("breaker_threshold", breaker_threshold, 0),
        breaker_cooldown_ms=round(breaker_cooldown * 1000),
        log_level=log_level, log_file=log_file or "", logger=logging.getLogger(ENGINE_LOGGER))


def describe(settings: dict[str, Any]) -> str:
    """Where the engine's settings lead, for repr: never the password."""
    if settings["unix_socket"]:
        where = f"unix://{settings['unix_socket']}"
    else:
        where = f"{'rediss' if settings['tls'] else 'redis'}://{settings['host']}:{settings['port']}"
    return f"{where}/{settings['database']}" if settings["database"] else where


class Client(_engine.Client):
    """A pool of connections to one Redis server, opened as they are needed.

    Every wait is bounded: `connect_timeout` for a connect (TLS handshake and
    log-in included in `timeout`), `timeout` for each reply (None waits for
    ever). A call that cannot reach the server is tried `retry_attempts`
    times in all, pausing `retry_backoff`, then twice that, ...; error replies
    and timeouts are not retried. After `breaker_threshold` calls in a row
    fail to reach the server, calls fail at once with UnreachableError for
    `breaker_cooldown` seconds, then one call probes the server
    (`breaker_threshold=0` turns this off).

    Records at `log_level` and above go to the `vorn.engine` logger, and to
    `log_file` when given. The options are those of `engine_settings`.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 6379, **options: Any) -> None:
        settings = engine_settings(host, port, **options)
        super().__init__(**settings)
        self._where = describe(settings)

    def __repr__(self) -> str:
        return f"<vorn.Client {self._where}>"

    def __enter__(self) -> Client:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()


# Options a URL's query may carry, with how to read them.
_QUERY_OPTIONS: dict[str, Any] = {
    "db": int, "username": str, "password": str, "timeout": float, "connect_timeout": float,
    "pool_size": int, "tls_ca_file": str, "tls_server_name": str,
}


CLUSTER_SCHEMES = ("redis+cluster", "rediss+cluster")
# Valkey's own names for the same URLs.
SCHEME_ALIASES = {"valkey": "redis", "valkeys": "rediss"}


def connect(url: str, **options: Any) -> Client | ClusterClient | SentinelClient:
    """A Client for a URL, a ClusterClient for a Redis Cluster's, or a
    SentinelClient for a Sentinel set-up's (see url_settings); keyword
    options override the URL."""
    settings = {**url_settings(url, cluster=True), **options}
    if "nodes" in settings:
        from vorn.cluster import ClusterClient

        return ClusterClient(**settings)
    if "sentinels" in settings:
        from vorn.sentinel import SentinelClient

        return SentinelClient(**settings)
    return Client(**settings)


def url_settings(url: str, *, cluster: bool = False) -> dict[str, Any]:
    """The options a URL gives, read as redis-py reads it:

    - ``redis://[[username]:[password]@]host[:port][/db]``
    - ``rediss://...`` the same over TLS
    - ``unix://[[username]:[password]@]/path/to/socket[?db=N]``
    - ``valkey://`` and ``valkeys://``, the same as ``redis://`` and ``rediss://``

    and, when `cluster` allows, the nodes of a Redis Cluster (as `nodes`):

    - ``redis+cluster://[[username]:[password]@]host:port[,host:port...]``
    - ``rediss+cluster://...`` the same over TLS

    and the sentinels of a Sentinel set-up (as `sentinels` and
    `service_name`), the user name and password being the data nodes':

    - ``redis+sentinel://[[username]:[password]@]host:port[,host:port...]/service_name[/db]``
    - ``rediss+sentinel://...`` the same over TLS

    User name and password are percent-decoded. The query may set ``db``,
    ``username``, ``password``, ``timeout``, ``connect_timeout``, ``pool_size``,
    ``tls_ca_file`` and ``tls_server_name``.
    """
    parts = urlsplit(url)
    parts = parts._replace(scheme=SCHEME_ALIASES.get(parts.scheme, parts.scheme))
    settings: dict[str, Any] = {}
    for name, values in parse_qs(parts.query, keep_blank_values=True).items():
        if name not in _QUERY_OPTIONS:
            raise ValueError(f"unknown option in the URL's query: {name!r}")
        try:
            settings[name] = _QUERY_OPTIONS[name](values[-1])
        except ValueError:
            raise ValueError(f"bad value for {name!r} in the URL: {values[-1]!r}") from None
    if parts.username:
        settings["username"] = unquote(parts.username)
    if parts.password:
        settings["password"] = unquote(parts.password)
    if parts.scheme in CLUSTER_SCHEMES:
        if not cluster:
            raise ValueError(f"this client reaches one server, not a Redis Cluster: {url!r}")
        from vorn.cluster import nodes_of_url

        settings["nodes"] = nodes_of_url(parts)
        if parts.scheme == "rediss+cluster":
            settings["tls"] = True
    elif parts.scheme in ("redis+sentinel", "rediss+sentinel"):
        from vorn.sentinel import sentinel_of_url

        settings.update(sentinel_of_url(parts))
    elif parts.scheme == "unix":
        if not parts.path:
            raise ValueError(f"a unix URL needs a socket path: {url!r}")
        settings["unix_socket"] = unquote(parts.path)
    elif parts.scheme in ("redis", "rediss"):
        settings["host"] = parts.hostname or "127.0.0.1"
        if parts.port is not None:
            settings["port"] = parts.port
        path = parts.path.lstrip("/")
        if path:
            try:
                settings["db"] = int(path)
            except ValueError:
                raise ValueError(f"the URL's path must be a database number: {url!r}") from None
        if parts.scheme == "rediss":
            settings["tls"] = True
    else:
        raise ValueError(f"URL scheme must be redis://, rediss://, unix://, redis+cluster://, rediss+cluster://, "
                         f"redis+sentinel:// or rediss+sentinel://, got {url!r}")
    return settings
