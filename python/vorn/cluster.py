"""The client for a Redis Cluster: the same native core as vorn.Client, with
the cluster's slot map, one pool of connections per primary, and each call
sent to the primary that serves its keys.

    client = vorn.connect("redis+cluster://cache-1:7000,cache-2:7000", timeout=0.1)
    limiter = vorn.Limiter(client, namespace="api")

The limiter gives all keys of one check one hash tag, so each check is still
one atomic script call on one node.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from vorn import _engine
from vorn.options import cluster_options, describe_cluster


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

    def __init__(self, nodes: Iterable[str | tuple[str, int]] | str, **options: Any) -> None:
        settings = cluster_options(nodes, **options)
        super().__init__(settings)
        self._where = describe_cluster(settings)

    def __repr__(self) -> str:
        return f"<vorn.ClusterClient {self._where}>"
