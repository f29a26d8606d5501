"""vorn.connect: a client for a URL, of the kind the URL names."""

from __future__ import annotations

from typing import Any

from vorn.client import Client
from vorn.cluster import ClusterClient
from vorn.memory import MemoryClient, is_memory_url, memory_settings
from vorn.options import url_settings


def connect(url: str, **options: Any) -> Client | ClusterClient | MemoryClient:
    """A Client for a URL, a ClusterClient for a Redis Cluster's (see
    vorn.options.url_settings), or the embedded engine for ``memory://``
    (see vorn.memory); keyword options override the URL."""
    if is_memory_url(url):
        return MemoryClient(**{**memory_settings(url), **options})
    settings = {**url_settings(url, cluster=True), **options}
    if "nodes" in settings:
        return ClusterClient(**settings)
    return Client(**settings)
