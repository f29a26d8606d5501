"""vorn.connect: a client for a URL, of the kind the URL names."""

from __future__ import annotations

from typing import Any

from vorn.client import Client
from vorn.cluster import ClusterClient
from vorn.options import url_settings


def connect(url: str, **options: Any) -> Client | ClusterClient:
    """A Client for a URL, or a ClusterClient for a Redis Cluster's (see
    vorn.options.url_settings); keyword options override the URL."""
    settings = {**url_settings(url, cluster=True), **options}
    if "nodes" in settings:
        return ClusterClient(**settings)
    return Client(**settings)
