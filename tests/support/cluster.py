"""A private Redis Cluster for the tests and the benchmarks: primaries with
one replica each (or as asked), every node a redis-server on a free loopback port, in a
folder of the caller's, without persistence, stopped at the end.

Each node's cluster bus listens on its port + 10000, so ports are taken
below the kernel's ephemeral range (32768 and up), in pairs that are both free.
"""

from __future__ import annotations

import random
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from support import servers
from support.resp import Connection

BUS_OFFSET = 10000
LOWEST_PORT, HIGHEST_PORT = 12000, 22000


def _free(port: int) -> bool:
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port_pairs(count: int) -> list[int]:
    """Ports p, each free with p + 10000 free too, away from one another."""
    ports: list[int] = []
    while len(ports) < count:
        port = random.randrange(LOWEST_PORT, HIGHEST_PORT)
        if all(abs(port - taken) > 1 for taken in ports) and _free(port) and _free(port + BUS_OFFSET):
            ports.append(port)
    return ports


@dataclass
class Node:
    port: int
    folder: Path
    process: subprocess.Popen[bytes] | None = None

    def __call__(self, *words: str) -> str:
        """One command on a connection of its own; the reply as text."""
        with Connection(self.port) as connection:
            reply = connection(*words)
        return reply.decode() if isinstance(reply, bytes) else str(reply)

    def info(self, section: str) -> dict[str, str]:
        return dict(line.split(":", 1) for line in self(section.split()[0], *section.split()[1:]).splitlines()
                    if ":" in line)

    @property
    def alive(self) -> bool:
        return self.process is not None and self.process.poll() is None


class PrivateCluster:
    def __init__(self, folder: Path, primaries: int = 3, replicas: int = 1, node_timeout_ms: int = 1000):
        self.node_timeout_ms = node_timeout_ms
        self.nodes = [Node(port, folder / f"node-{port}") for port in free_port_pairs(primaries * (1 + replicas))]
        self.replicas = replicas
        self.ids: dict[int, str] = {}  # port -> node id, once started

    def start(self) -> None:
        try:
            for node in self.nodes:
                self._start_node(node)
            if len(self.nodes) == 1:
                # redis-cli creates clusters of three primaries or more.
                self.nodes[0]("CLUSTER", "ADDSLOTSRANGE", "0", "16383")
            else:
                addresses = [f"127.0.0.1:{node.port}" for node in self.nodes]
                subprocess.run(["redis-cli", "--cluster", "create", *addresses, "--cluster-replicas",
                                str(self.replicas), "--cluster-yes"], check=True, stdout=subprocess.DEVNULL,
                               timeout=60)
            self.wait_healthy()
            self.ids = {node.port: self.node_id(node) for node in self.nodes}
        except BaseException:
            self.stop()
            raise

    def _start_node(self, node: Node) -> None:
        node.folder.mkdir(parents=True, exist_ok=True)
        node.process = subprocess.Popen(
            [servers.server_binary(), "--port", str(node.port), "--bind", "127.0.0.1", "--dir", str(node.folder),
             "--logfile", str(node.folder / "redis.log"), "--save", "", "--appendonly", "no",
             "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
             "--cluster-node-timeout", str(self.node_timeout_ms),
             # A replica may always take over, however long since it heard from
             # its primary; and it syncs at once rather than after 5 s.
             "--cluster-replica-validity-factor", "0", "--cluster-allow-replica-migration", "no",
             "--repl-diskless-sync-delay", "0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and node.process.poll() is None:
            try:
                if f"process_id:{node.process.pid}" in node("INFO", "server"):
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError(f"redis-server did not start on port {node.port}")

    def wait_healthy(self, timeout: float = 30) -> None:
        """Until every live node sees every slot served and each live replica is in sync."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if all(self._healthy(node) for node in self.nodes if node.alive):
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the cluster did not become healthy")
            time.sleep(0.05)

    def _healthy(self, node: Node) -> bool:
        info = node.info("CLUSTER INFO")
        if info.get("cluster_state") != "ok" or info.get("cluster_slots_ok") != "16384":
            return False
        replication = node.info("INFO replication")
        return replication.get("role") == "master" or replication.get("master_link_status") == "up"

    def listing(self, port: int | None = None) -> list[dict]:
        """CLUSTER NODES as a live node sees it: id, port, role, whether failed, slots."""
        asked = next(node for node in self.nodes if node.alive and (port is None or node.port == port))
        rows = []
        for line in asked("CLUSTER", "NODES").splitlines():
            fields = line.split()
            flags = fields[2].split(",")
            rows.append({"id": fields[0], "port": int(fields[1].split(":")[1].split("@")[0]),
                         "primary": "master" in flags, "failed": "fail" in flags, "primary_id": fields[3],
                         "slots": fields[8:]})
        return rows

    def primaries(self) -> list[Node]:
        ports = {row["port"] for row in self.listing() if row["primary"] and row["slots"] and not row["failed"]}
        return [node for node in self.nodes if node.port in ports]

    def wait_for_failover(self, primary: Node, timeout: float = 30) -> Node:
        """After primary is stopped: until one of its replicas serves its
        slots and the cluster is healthy again. Returns that replica."""
        replicas = {row["port"] for row in self.listing() if row["primary_id"] == self.ids[primary.port]}
        deadline = time.monotonic() + timeout
        while not (promoted := [node for node in self.primaries() if node.port in replicas]):
            if time.monotonic() > deadline:
                raise RuntimeError("no replica took over")
            time.sleep(0.02)
        self.wait_healthy(timeout)
        return promoted[0]

    def node_id(self, node: Node) -> str:
        return node("CLUSTER", "MYID")

    def kill(self, node: Node) -> None:
        assert node.process is not None
        node.process.send_signal(signal.SIGKILL)
        node.process.wait()

    @property
    def seeds(self) -> list[tuple[str, int]]:
        return [("127.0.0.1", node.port) for node in self.nodes]

    @property
    def url(self) -> str:
        return "redis+cluster://" + ",".join(f"127.0.0.1:{node.port}" for node in self.nodes)

    def stop(self) -> None:
        for node in self.nodes:
            if node.alive:
                assert node.process is not None
                node.process.terminate()
        for node in self.nodes:
            if node.process is not None:
                try:
                    node.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    node.process.kill()
                    node.process.wait()
