"""The client for a Redis Cluster: the same native core as vorn.Client, with
the cluster's slot map, one pool of connections per primary, and each call
sent to the primary that serves its keys.

    client = vorn.connect("redis+cluster://cache-1:7000,cache-2:7000", timeout=0.1)
    limiter = vorn.Limiter(client, namespace="api")

The limiter gives all keys of one check one hash tag, so each check is still
one atomic script call on one node.
"""

from __future__ import annotations

import logging
from collections.abc import Iterable
from types import TracebackType
from typing import Any
from urllib.parse import SplitResult

from vorn import _engine
from vorn.client import _check_port, _count, engine_settings

DEFAULT_PORT = 6379


def _node(node: str | tuple[str, int]) -> tuple[str, int]:
    """("host", port) from "host:port", "[ipv6]:port", "host" or a pair."""
    if isinstance(node, tuple) and len(node) == 2:
        host, port = node
    elif isinstance(node, str):
        host, colon, port_text = node.rpartition(":")
        if not colon or not port_text.isdigit():
            host, port_text = node, str(DEFAULT_PORT)
        port = int(port_text)
    else:
        raise ValueError(f"a cluster node is 'host:port' or (host, port), got {node!r}")
    if not isinstance(host, str) or not host.strip("[]"):
        raise ValueError(f"a cluster node needs a host, got {node!r}")
    _check_port(port)
    return host.strip("[]"), port


def nodes_of_url(parts: SplitResult) -> list[tuple[str, int]]:
    """The nodes named by a redis+cluster:// URL: host:port, comma-separated."""
    where = parts.netloc.rpartition("@")[2]
    if parts.path.strip("/") not in ("", "0"):
        raise ValueError(f"a Redis Cluster has database 0 alone, got the path {parts.path!r}")
    return [_node(node) for node in where.split(",") if node] or [("127.0.0.1", DEFAULT_PORT)]


def _shared_settings(settings: dict[str, Any]) -> dict[str, Any]:
    """A server's settings without its address: what every node shares."""
    return {name: value for name, value in settings.items()
            if name not in ("host", "port", "unix_socket", "database")}


class ClusterClient(_engine.ClusterClient):
    """The client of a Redis Cluster, with the methods of vorn.Client.

    `nodes` are some of the cluster's nodes ("host:port" or (host, port)): the
    slot map is fetched from the first that answers, at once. Every other
    setting is vorn.Client's and applies to each node (`pool_size` is per
    primary). A call is sent to the primary serving its keys' slot; keys in
    several slots are refused with ValueError before anything is sent. MOVED,
    ASK and TRYAGAIN answers are followed, up to `max_redirections` of them
    per call; CLUSTERDOWN raises UnreachableError. When a primary cannot be
    reached, the slot map is fetched again and the call resent once if a
    replica has taken the slot over. `ping()` pings every primary.
    """

    def __init__(self, nodes: Iterable[str | tuple[str, int]], *, username: str | None = None,
                 password: str | None = None, db: int = 0, tls: bool = False, tls_ca_file: str | None = None,
                 tls_ca_path: str | None = None, tls_cert_file: str | None = None,
                 tls_key_file: str | None = None, tls_server_name: str | None = None, tls_verify: bool = True,
                 pool_size: int = 8, connect_timeout: float = 0.25, timeout: float | None = 1.5,
                 retry_attempts: int = 2, retry_backoff: float = 0.02, breaker_window: float = 1.0,
                 breaker_cooldown: float = 0.25, max_redirections: int = 32,
                 log_level: int = logging.WARNING, log_file: str | None = None) -> None:
        if isinstance(nodes, str):
            nodes = nodes.split(",")
        seeds = [_node(node) for node in nodes]
        if not seeds:
            raise ValueError("a cluster client needs at least one node")
        if db != 0:
            raise ValueError(f"a Redis Cluster has database 0 alone, got db={db!r}")
        super().__init__(
            seeds=seeds, max_redirections=_count("max_redirections", max_redirections, 1),
            **_shared_settings(engine_settings(
                seeds[0][0], seeds[0][1], username=username, password=password, tls=tls,
                tls_ca_file=tls_ca_file, tls_ca_path=tls_ca_path, tls_cert_file=tls_cert_file,
                tls_key_file=tls_key_file, tls_server_name=tls_server_name, tls_verify=tls_verify,
                pool_size=pool_size, connect_timeout=connect_timeout, timeout=timeout,
                retry_attempts=retry_attempts, retry_backoff=retry_backoff,
                breaker_window=breaker_window, breaker_cooldown=breaker_cooldown,
                log_level=log_level, log_file=log_file)))
        # For repr: never the password.
        scheme = "rediss+cluster" if tls else "redis+cluster"
        self._where = f"{scheme}://" + ",".join(f"[{h}]:{p}" if ":" in h else f"{h}:{p}" for h, p in seeds)

    def __repr__(self) -> str:
        return f"<vorn.ClusterClient {self._where}>"

    def __enter__(self) -> ClusterClient:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
