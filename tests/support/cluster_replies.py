"""Slot maps as a Redis Cluster node sends them, for fake nodes."""

from __future__ import annotations


def bulk(text: str) -> str:
    return f"${len(text.encode())}\r\n{text}\r\n"


def shards(port: int | str = "{own_port}") -> str:
    """CLUSTER SHARDS: one shard, every slot, its primary at this port (the
    fake node's own by default)."""
    node = ("*10\r\n" + bulk("id") + bulk("a" * 40) + bulk("port") + f":{port}\r\n" + bulk("endpoint")
            + bulk("127.0.0.1") + bulk("role") + bulk("master") + bulk("health") + bulk("online"))
    return "*1\r\n*4\r\n" + bulk("slots") + "*2\r\n:0\r\n:16383\r\n" + bulk("nodes") + "*1\r\n" + node
