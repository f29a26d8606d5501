"""vorn.connect: a client for a URL, of the kind the URL names."""

from __future__ import annotations

from typing import Any

from vorn.client import Client
from vorn.cluster import ClusterClient
from vorn.memory import MemoryClient, is_memory_url, memory_settings
from vorn.options import url_settings
from vorn.sentinel import SentinelClient


def connect(url: str, **options: Any) -> Client | ClusterClient | SentinelClient | MemoryClient:
    """A Client for a URL, a ClusterClient for a Redis Cluster's, a
    SentinelClient for a Sentinel set-up's (see vorn.options.url_settings),
    or the embedded engine for ``memory://`` (see vorn.memory); keyword
    options override the URL."""
    if is_memory_url(url):
        return MemoryClient(**{**memory_settings(url), **options})
    settings = {**url_settings(url, cluster=True), **options}
    if "nodes" in settings:
        return ClusterClient(**settings)
    if "sentinels" in settings:
        return SentinelClient(**settings)
    return Client(**settings)
