"""Every kind of client a limiter runs on, for tests that must hold on each:
`on_each_client` is a fixture, parametrized over CLIENT_KINDS, that makes
limiters on the kind's client against the shared servers (emptied for each
test). An asyncio client's limiter is driven through BlockingLimiter, so one
test body drives every kind.

A new kind of client joins every such test with one entry in CLIENT_KINDS,
for an engine that keeps its state in the process, say:

    "memory": ClientKind(lambda servers, fast: vorn.connect("memory://"), in_process=True),
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

import _vorn_core
import vorn
import vorn.asyncio
from support.resp import Connection
from support.sentinel import SERVICE


@dataclass(frozen=True)
class Servers:
    """Where a test's clients connect: the shared redis-server, and the
    shared cluster (started on first use, once per session)."""

    redis_port: int
    cluster: Callable[[], Any]
    sentinel: Callable[[], Any]

    def ports(self, kind: ClientKind) -> list[int]:
        """The servers a client of this kind stores its keys on."""
        if kind.in_process:
            return []
        if kind.on_sentinel:
            return [self.sentinel().primary_port()]
        return [node.port for node in self.cluster().primaries()] if kind.on_cluster else [self.redis_port]


@dataclass(frozen=True)
class ClientKind:
    # Makes a client: make(servers, fast_failing) where fast_failing asks for
    # a client that gives up on a silent server within a tenth of a second.
    make: Callable[[Servers, bool], Any]
    is_async: bool = False
    on_cluster: bool = False
    # Reaches the primary of the shared Sentinel set-up through its sentinels.
    on_sentinel: bool = False
    # Keeps its state in the process, not on a server: each client starts empty.
    in_process: bool = False
    # Whether its failures tell an outage from a mistake (UnreachableError,
    # ReplyTimeoutError): only then can a check fail open.
    tells_outages: bool = True


FAST_FAILING = {"timeout": 0.1, "retry_attempts": 1}
# Tests of decisions wait out a machine too busy to answer in the default
# quarter of a second (a shared CI runner); the fast-failing ones do not.
PATIENT = {"timeout": 5.0}


def _options(fast_failing: bool) -> dict[str, Any]:
    return FAST_FAILING if fast_failing else PATIENT


CLIENT_KINDS: dict[str, ClientKind] = {
    "vorn_core": ClientKind(lambda servers, fast: _vorn_core.RedisClient("127.0.0.1", servers.redis_port, pool_size=2,
                                                                         log_file="/dev/null"),
                            tells_outages=False),
    "client": ClientKind(lambda servers, fast: vorn.Client("127.0.0.1", servers.redis_port, **_options(fast))),
    "cluster": ClientKind(lambda servers, fast: vorn.ClusterClient(servers.cluster().seeds, **_options(fast)),
                          on_cluster=True),
    "asyncio": ClientKind(lambda servers, fast: vorn.asyncio.Client("127.0.0.1", servers.redis_port,
                                                                    **_options(fast)), is_async=True),
    "memory": ClientKind(lambda servers, fast: vorn.connect("memory://"), in_process=True),
    "memory_asyncio": ClientKind(lambda servers, fast: vorn.asyncio.connect("memory://"), is_async=True,
                                 in_process=True),
    "sentinel": ClientKind(lambda servers, fast: vorn.SentinelClient(servers.sentinel().addresses, SERVICE,
                                                                     **_options(fast)), on_sentinel=True),
    "asyncio sentinel": ClientKind(lambda servers, fast: vorn.asyncio.SentinelClient(
        servers.sentinel().addresses, SERVICE, **_options(fast)), is_async=True, on_sentinel=True),
}


class BlockingLease:
    def __init__(self, lease: Any, run: Callable[[Any], Any]):
        self.decision, self._lease, self._run = lease.decision, lease, run

    def release(self) -> None:
        self._run(self._lease.release())

    def __enter__(self) -> BlockingLease:
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()


class BlockingLimiter:
    """An asyncio limiter whose calls run to their end one by one on a loop
    of the test's, with the blocking limiter's methods."""

    def __init__(self, limiter: vorn.asyncio.Limiter, runner: asyncio.Runner):
        self._limiter, self._runner = limiter, runner

    def _run(self, awaitable: Any) -> Any:
        async def wait() -> Any:
            return await awaitable

        return self._runner.run(wait())

    def hit(self, *args: Any, **options: Any) -> vorn.Decision:
        return self._run(self._limiter.hit(*args, **options))

    def peek(self, *args: Any, **options: Any) -> vorn.Decision:
        return self._run(self._limiter.peek(*args, **options))

    def refund(self, *args: Any, **options: Any) -> None:
        self._run(self._limiter.refund(*args, **options))

    def reset(self, *args: Any, **options: Any) -> None:
        self._run(self._limiter.reset(*args, **options))

    def acquire(self, *args: Any, **options: Any) -> BlockingLease:
        return BlockingLease(self._run(self._limiter.acquire(*args, **options)), self._run)


class OnClient:
    """Limiters on one kind of client, against emptied servers."""

    def __init__(self, name: str, servers: Servers):
        self.name, self.kind, self.servers = name, CLIENT_KINDS[name], servers
        self._runner = asyncio.Runner() if self.kind.is_async else None
        self._clients: dict[bool, Any] = {}
        self.on_servers("FLUSHALL")

    def client(self, fast_failing: bool = False) -> Any:
        if fast_failing not in self._clients:
            self._clients[fast_failing] = self.kind.make(self.servers, fast_failing)
        return self._clients[fast_failing]

    def limiter(self, namespace: str = "test", *, fast_failing: bool = False, **options: Any) -> Any:
        """A limiter on the kind's client, blocking whatever the kind."""
        client = self.client(fast_failing)
        if self._runner is None:
            return vorn.Limiter(client, namespace, **options)
        return BlockingLimiter(vorn.asyncio.Limiter(client, namespace, **options), self._runner)

    def call(self, make: Callable[[], Any]) -> Any:
        """The answer of the call that `make` makes: made and awaited on the
        kind's loop for an async client."""
        if self._runner is None:
            return make()

        async def wait() -> Any:
            return await make()

        return self._runner.run(wait())

    def needs_servers(self) -> None:
        """Skips the test for a kind that keeps its state in the process."""
        if self.kind.in_process:
            pytest.skip(f"{self.name} keeps no state on a server")

    def on_servers(self, *command: str) -> list[Any]:
        """Runs a command on every server the kind stores keys on."""
        replies = []
        for port in self.servers.ports(self.kind):
            with Connection(port) as connection:
                replies.append(connection(*command))
        return replies

    def close(self) -> None:
        for client in self._clients.values():
            if self._runner is not None:
                self._runner.run(client.close())
            elif hasattr(client, "close"):  # _vorn_core's client closes when dropped
                client.close()
        if self._runner is not None:
            self._runner.close()


@pytest.fixture(params=list(CLIENT_KINDS))
def on_each_client(request, redis, shared_cluster, shared_sentinel):
    """OnClient for each kind of client in turn."""
    on_client = OnClient(request.param, Servers(redis.port, shared_cluster, shared_sentinel))
    yield on_client
    on_client.close()


@pytest.fixture(scope="session")
def shared_cluster(tmp_path_factory):
    """cluster(): a private Redis Cluster shared by the session, started on
    first use (it takes seconds) and by the tests that leave its shape alone."""
    from support.cluster import PrivateCluster

    started: list[PrivateCluster] = []

    def cluster() -> PrivateCluster:
        if not started:
            private = PrivateCluster(tmp_path_factory.mktemp("cluster"))
            private.start()
            started.append(private)
        return started[0]

    yield cluster
    for private in started:
        private.stop()


@pytest.fixture(scope="session")
def shared_sentinel(tmp_path_factory):
    """sentinel(): a private Sentinel set-up (a primary, a replica, three
    sentinels) shared by the session, started on first use."""
    from support.sentinel import PrivateSentinel

    started: list[PrivateSentinel] = []

    def sentinel() -> PrivateSentinel:
        if not started:
            private = PrivateSentinel(tmp_path_factory.mktemp("sentinel"))
            private.start()
            started.append(private)
        return started[0]

    yield sentinel
    for private in started:
        private.stop()
