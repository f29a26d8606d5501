"""The settings of every vorn client, in one place: each keyword's default,
how it is checked and where it goes in the native options object that the
clients take (vorn._engine.Options, and ClusterOptions for a cluster), and how
a URL turns into keywords.

Adding an option takes three places: its field in the native options
(src/client/client_options.h, or src/cluster/cluster_options.h for the
cluster's own), its one property binding (src/python/options_binding.cpp),
and its keyword here, in OPTIONS.

Every impossible value raises ValueError naming its option, before anything
is opened.
"""

from __future__ import annotations

import logging
import math
import os
import re
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Any
from urllib.parse import SplitResult, parse_qs, unquote, urlsplit

from vorn import _engine

INT_MAX = 2**31 - 1
MAX_POOL_SIZE = 10000
DEFAULT_PORT = 6379
CLUSTER_SCHEMES = ("redis+cluster", "rediss+cluster")
SENTINEL_SCHEMES = ("redis+sentinel", "rediss+sentinel")
DEFAULT_SENTINEL_PORT = 26379
# Valkey's own names for the same URLs.
SCHEME_ALIASES = {"valkey": "redis", "valkeys": "rediss"}


# Checks: each takes the option's name and value and returns what the native
# options hold, or raises ValueError naming the option.

def _text(name: str, value: Any) -> str:
    if not isinstance(value, str):
        raise ValueError(f"{name} must be a str, got {value!r}")
    if "\0" in value:
        raise ValueError(f"{name} must not hold a NUL character, got {value!r}")
    return value


def _optional_text(name: str, value: Any) -> str:
    return "" if value is None else _text(name, value)


def _secret(name: str, value: Any) -> str:
    if value is None:
        return ""
    if not isinstance(value, str):
        raise ValueError(f"{name} must be a str")
    return value


def _client_name(name: str, value: Any) -> str:
    # The server refuses names with spaces or control characters.
    if value is not None and not (isinstance(value, str) and re.fullmatch("[!-~]+", value)):
        raise ValueError(f"{name} must be printable ASCII without spaces, got {value!r}")
    return value or ""


def _unix_socket(name: str, value: Any) -> str:
    if value is None:
        return ""
    if not _text(name, value):
        raise ValueError(f"{name} must be a socket path or None, got ''")
    return str(value)


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise ValueError(f"{name} must be True or False, got {value!r}")
    return value


def _whole(name: str, value: Any, least: int, most: int = INT_MAX) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not least <= value <= most:
        if most == INT_MAX:
            raise ValueError(f"{name} must be a whole number of at least {least} (and at most {most}), "
                             f"got {value!r}")
        raise ValueError(f"{name} must be between {least} and {most}, got {value!r}")
    return value


def _at_least(least: int, most: int = INT_MAX) -> Callable[[str, Any], int]:
    return lambda name, value: _whole(name, value, least, most)


def _database(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= INT_MAX:
        raise ValueError(f"{name} must be a database number (0 or more), got {value!r}")
    return value


def _seconds(name: str, value: Any, *, positive: bool, also: str = "") -> int:
    """Seconds as whole milliseconds, rounded up so that a wait is never shorter."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) \
            or not (value > 0 if positive else value >= 0):
        at_least = "a positive number of" if positive else "0 or more"
        raise ValueError(f"{name} must be {at_least} seconds{also}, got {value!r}")
    milliseconds = math.ceil(value * 1000)
    if milliseconds > INT_MAX:
        raise ValueError(f"{name} is too long: {value!r} s (at most {INT_MAX // 1000} s)")
    return milliseconds


def _timeout(name: str, value: Any) -> int:
    return _seconds(name, value, positive=True)


def _reply_timeout(name: str, value: Any) -> int:
    return 0 if value is None else _seconds(name, value, positive=True, also=" or None")


def _pause(name: str, value: Any) -> int:
    return _seconds(name, value, positive=False)


def _log_level(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{name} must be a logging level number such as logging.DEBUG, got {value!r}")
    return value


def _log_file(name: str, value: Any) -> str:
    if value is None:
        return ""
    path = _text(name, value)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise ValueError(f"{name}: the folder {folder!r} does not exist")
    return path


@dataclass(frozen=True)
class Option:
    """One keyword: where it goes in the native options, its default, its check."""

    target: str  # attribute path in vorn._engine.Options, e.g. "tls.ca_file"
    default: Any
    check: Callable[[str, Any], Any]


OPTIONS: dict[str, Option] = {
    "host": Option("host", "127.0.0.1", _text),
    "port": Option("port", DEFAULT_PORT, _at_least(1, 65535)),
    "unix_socket": Option("unix_socket", None, _unix_socket),
    "username": Option("username", None, _secret),
    "password": Option("password", None, _secret),
    "db": Option("database", 0, _database),
    "client_name": Option("client_name", None, _client_name),
    "tls": Option("tls.enabled", False, _flag),
    "tls_ca_file": Option("tls.ca_file", None, _optional_text),
    "tls_ca_path": Option("tls.ca_path", None, _optional_text),
    "tls_cert_file": Option("tls.cert_file", None, _optional_text),
    "tls_key_file": Option("tls.key_file", None, _optional_text),
    "tls_server_name": Option("tls.server_name", None, _optional_text),
    "tls_verify": Option("tls.verify_peer", True, _flag),
    "pool_size": Option("pool_size", 8, _at_least(1, MAX_POOL_SIZE)),
    # vorn.asyncio.Client's: calls in flight on one connection, and the wait for room.
    "max_in_flight": Option("max_in_flight", 256, _at_least(1)),
    "queue_timeout": Option("queue_timeout_ms", 5.0, _reply_timeout),
    "connect_timeout": Option("connect_timeout_ms", 0.25, _timeout),
    "timeout": Option("reply_timeout_ms", 1.5, _reply_timeout),
    # A pooled connection idle this long is checked for a close by the server before use.
    "idle_check_after": Option("idle_check_after_ms", 0.1, _pause),
    "retry_attempts": Option("retry.max_attempts", 2, _at_least(1)),
    "retry_backoff": Option("retry.step_ms", 0.02, _pause),
    "breaker_window": Option("breaker.window_ms", 1.0, _pause),
    "breaker_cooldown": Option("breaker.cooldown_ms", 0.25, _pause),
    "log_level": Option("log.level", logging.WARNING, _log_level),
    "log_file": Option("log.file", None, _log_file),
}

# A cluster client's own keywords, set on vorn._engine.ClusterOptions.
CLUSTER_OPTIONS: dict[str, Option] = {
    "max_redirections": Option("max_redirections", 32, _at_least(1)),
}


def _assign(target: Any, path: str, value: Any) -> None:
    *parents, last = path.split(".")
    for parent in parents:
        target = getattr(target, parent)
    setattr(target, last, value)


def _fill(target: Any, table: dict[str, Option], keywords: dict[str, Any]) -> None:
    for name, option in table.items():
        _assign(target, option.target, option.check(name, keywords.get(name, option.default)))


def client_options(**keywords: Any) -> _engine.Options:
    """The native options for the keywords of vorn.Client and
    vorn.asyncio.Client (see OPTIONS for the names and defaults)."""
    unknown = sorted(set(keywords) - set(OPTIONS))
    if unknown:
        raise TypeError(f"unknown option(s): {', '.join(unknown)}")
    if keywords.get("password") is None and keywords.get("username") is not None:
        raise ValueError("a username needs a password")
    options = _engine.Options()
    _fill(options, OPTIONS, keywords)
    return options


def cluster_options(nodes: Iterable[str | tuple[str, int]] | str, **keywords: Any) -> _engine.ClusterOptions:
    """The native options of a ClusterClient: its seed nodes, its own keywords
    (CLUSTER_OPTIONS) and every node's (OPTIONS but the address)."""
    if isinstance(nodes, str):
        nodes = nodes.split(",")
    seeds = [parse_node(node) for node in nodes]
    if not seeds:
        raise ValueError("a cluster client needs at least one node")
    for name in ("host", "port", "unix_socket"):
        if name in keywords:
            raise TypeError(f"a cluster client takes its nodes, not {name}")
    if keywords.get("db", 0) != 0:
        raise ValueError(f"a Redis Cluster has database 0 alone, got db={keywords['db']!r}")
    options = _engine.ClusterOptions()
    own = {name: keywords.pop(name) for name in CLUSTER_OPTIONS if name in keywords}
    _fill(options, CLUSTER_OPTIONS, own)
    options.seeds = seeds
    options.node = client_options(host=seeds[0][0], port=seeds[0][1], **keywords)
    return options


def sentinel_options(sentinels: Iterable[str | tuple[str, int]] | str, service_name: str, *,
                     sentinel_username: str | None = None, sentinel_password: str | None = None,
                     **keywords: Any) -> _engine.SentinelOptions:
    """The native options of a SentinelClient: the sentinels ("host" alone
    means port 26379), the service they watch, their own log-in, and the
    primary's options (OPTIONS but the address). The sentinels' connections
    share the primary's TLS and timeouts."""
    if isinstance(sentinels, str):
        sentinels = sentinels.split(",")
    addresses = [parse_node(sentinel if not isinstance(sentinel, str) or ":" in sentinel
                            else f"{sentinel}:{DEFAULT_SENTINEL_PORT}") for sentinel in sentinels]
    if not addresses:
        raise ValueError("Sentinel needs at least one sentinel address")
    if not isinstance(service_name, str) or not service_name:
        raise ValueError(f"Sentinel needs the name of the service it watches, got {service_name!r}")
    for name in ("host", "port", "unix_socket"):
        if name in keywords:
            raise TypeError(f"a Sentinel client takes the sentinels' addresses, not {name}")
    options = _engine.SentinelOptions()
    options.sentinels = addresses
    options.service_name = _text("service_name", service_name)
    options.node = client_options(host=addresses[0][0], port=addresses[0][1], **keywords)
    sentinel = {name: value for name, value in keywords.items() if name not in ("username", "password", "db")}
    options.sentinel = client_options(host=addresses[0][0], port=addresses[0][1], username=sentinel_username,
                                      password=sentinel_password, **sentinel)
    return options


def describe_sentinel(options: _engine.SentinelOptions) -> str:
    scheme = "rediss+sentinel" if options.node.tls.enabled else "redis+sentinel"
    return f"{scheme}://" + ",".join(f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
                                     for host, port in options.sentinels) + f"/{options.service_name}"


def describe(options: _engine.Options) -> str:
    """Where the options lead, for repr: never the password."""
    if options.unix_socket:
        where = f"unix://{options.unix_socket}"
    else:
        where = f"{'rediss' if options.tls.enabled else 'redis'}://{options.host}:{options.port}"
    return f"{where}/{options.database}" if options.database else where


def describe_cluster(options: _engine.ClusterOptions) -> str:
    scheme = "rediss+cluster" if options.node.tls.enabled else "redis+cluster"
    return f"{scheme}://" + ",".join(f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
                                     for host, port in options.seeds)


def parse_node(node: str | tuple[str, int]) -> tuple[str, int]:
    """("host", port) from "host:port", "[ipv6]:port", "host" or a pair."""
    if isinstance(node, tuple) and len(node) == 2:
        host, port = node
    elif isinstance(node, str):
        host, colon, port_text = node.rpartition(":")
        if not colon or not _is_decimal(port_text):
            host, port_text = node, str(DEFAULT_PORT)
        port = int(port_text)
    else:
        raise ValueError(f"a cluster node is 'host:port' or (host, port), got {node!r}")
    if not isinstance(host, str) or not host.strip("[]"):
        raise ValueError(f"a cluster node needs a host, got {node!r}")
    return _text("host", host.strip("[]")), _whole("port", port, 1, 65535)


def _is_decimal(text: str) -> bool:
    """ASCII digits only: str.isdigit() and int() take other scripts' digits too."""
    return re.fullmatch("[0-9]+", text) is not None


def _query_int(text: str) -> int:
    if not _is_decimal(text):
        raise ValueError(text)
    return int(text)


def _query_seconds(text: str) -> float:
    if not re.fullmatch(r"[0-9]+(\.[0-9]*)?|\.[0-9]+", text):
        raise ValueError(text)
    return float(text)


# Options a URL's query may carry, with how to read them.
def query_settings(query: str, options: Mapping[str, Callable[[str], Any]]) -> dict[str, Any]:
    """The settings a URL's query names, each read by its entry in `options`
    (the last value when one is given twice); ValueError for a name not
    there or a value that does not read."""
    settings: dict[str, Any] = {}
    for name, values in parse_qs(query, keep_blank_values=True).items():
        if name not in options:
            raise ValueError(f"unknown option in the URL's query: {name!r}")
        try:
            settings[name] = options[name](values[-1])
        except ValueError:
            raise ValueError(f"bad value for {name!r} in the URL: {values[-1]!r}") from None
    return settings


_QUERY_OPTIONS: dict[str, Callable[[str], Any]] = {
    "db": _query_int, "username": str, "password": str, "client_name": str, "timeout": _query_seconds,
    "connect_timeout": _query_seconds, "pool_size": _query_int, "tls_ca_file": str, "tls_server_name": str,
}


def url_settings(url: str, *, cluster: bool = False) -> dict[str, Any]:
    """The keywords a URL gives, read as redis-py reads it:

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

    User name and password are percent-decoded. The query may set ``db``
    (unless the path does), ``username``, ``password``, ``client_name``,
    ``timeout``, ``connect_timeout``, ``pool_size``, ``tls_ca_file`` and
    ``tls_server_name``; numbers in ASCII digits.
    """
    parts = urlsplit(url)
    parts = parts._replace(scheme=SCHEME_ALIASES.get(parts.scheme, parts.scheme))
    settings = query_settings(parts.query, _QUERY_OPTIONS)
    if parts.username:
        settings["username"] = unquote(parts.username)
    if parts.password:
        settings["password"] = unquote(parts.password)
    if parts.scheme in CLUSTER_SCHEMES:
        if not cluster:
            raise ValueError(f"this client reaches one server, not a Redis Cluster: {url!r}")
        settings["nodes"] = _nodes_of_url(parts)
        if parts.scheme == "rediss+cluster":
            settings["tls"] = True
    elif parts.scheme in SENTINEL_SCHEMES:
        settings.update(_sentinel_of_url(parts))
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
            if not _is_decimal(path):
                raise ValueError(f"the URL's path must be a database number: {url!r}")
            if "db" in settings:
                raise ValueError(f"the URL names its database twice, in its path and its query: {url!r}")
            settings["db"] = int(path)
        if parts.scheme == "rediss":
            settings["tls"] = True
    else:
        raise ValueError(f"URL scheme must be redis://, rediss://, unix://, redis+cluster://, rediss+cluster://, "
                         f"redis+sentinel:// or rediss+sentinel://, got {url!r}")
    return settings


def _nodes_of_url(parts: SplitResult) -> list[tuple[str, int]]:
    """The nodes named by a redis+cluster:// URL: host:port, comma-separated."""
    where = parts.netloc.rpartition("@")[2]
    if parts.path.strip("/") not in ("", "0"):
        raise ValueError(f"a Redis Cluster has database 0 alone, got the path {parts.path!r}")
    return [parse_node(node) for node in where.split(",") if node] or [("127.0.0.1", DEFAULT_PORT)]


def _sentinel_of_url(parts: SplitResult) -> dict[str, Any]:
    """The sentinels, the service and the database that a redis+sentinel://
    URL names: host:port, comma-separated, then /service_name[/db]."""
    where = parts.netloc.rpartition("@")[2]
    sentinels = [sentinel for sentinel in where.split(",") if sentinel]
    path = [step for step in parts.path.split("/") if step]
    if not sentinels or not 1 <= len(path) <= 2:
        raise ValueError(f"a Sentinel URL is redis+sentinel://host:port[,host:port...]/service_name[/db], "
                         f"got {parts.geturl()!r}")
    settings: dict[str, Any] = {"sentinels": sentinels, "service_name": unquote(path[0])}
    if len(path) == 2:
        if not _is_decimal(path[1]):
            raise ValueError(f"the URL's database must be a number: {parts.geturl()!r}")
        settings["db"] = int(path[1])
    if parts.scheme == "rediss+sentinel":
        settings["tls"] = True
    return settings
