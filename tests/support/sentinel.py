"""A private Redis Sentinel set-up for the tests: a primary and a replica,
each a redis-server on a free loopback port, watched by three sentinels
(`redis-server <config> --sentinel`) with short timeouts, so that a failover
takes about a second. The data nodes and the sentinels may each want a
password of their own. Everything runs in a folder of the caller's and is
stopped at the end."""

from __future__ import annotations

import signal
import subprocess
import time
from pathlib import Path

from support import servers
from support.resp import Connection, ReplyError

SERVICE = "cache"


class Process:
    def __init__(self, folder: Path, name: str, password: str | None):
        self.folder = folder / name
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = servers.free_port()
        self.password = password
        self.process: subprocess.Popen[bytes] | None = None

    def __call__(self, *words: str) -> object:
        """One command on a connection of its own, logged in."""
        with Connection(self.port) as connection:
            if self.password:
                connection("AUTH", self.password)
            reply = connection(*words)
        if isinstance(reply, ReplyError):
            raise reply
        return reply

    def start(self, arguments: list[str]) -> None:
        self.process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                if f"process_id:{self.process.pid}" in self("INFO", "server").decode():
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError(f"{self.folder.name} did not start on port {self.port}")

    @property
    def alive(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def kill(self) -> None:
        assert self.process is not None
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self) -> None:
        if self.alive:
            assert self.process is not None
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class PrivateSentinel:
    def __init__(self, folder: Path, data_password: str | None = None, sentinel_password: str | None = None,
                 down_after_ms: int = 400):
        self.down_after_ms = down_after_ms
        self.primary = Process(folder, "primary", data_password)
        self.replica = Process(folder, "replica", data_password)
        self.sentinels = [Process(folder, f"sentinel-{index}", sentinel_password) for index in range(3)]

    def _data_node(self, node: Process, *extra: str) -> None:
        login = ("--requirepass", node.password, "--masterauth", node.password) if node.password else ()
        node.start([servers.server_binary("redis"), "--port", str(node.port), "--bind", "127.0.0.1",
                    "--dir", str(node.folder), "--logfile", str(node.folder / "redis.log"), "--save", "",
                    "--appendonly", "no", "--repl-diskless-sync-delay", "0", *login, *extra])

    def start(self) -> None:
        try:
            self._data_node(self.primary)
            self._data_node(self.replica, "--replicaof", "127.0.0.1", str(self.primary.port))
            self.wait_for_replica(self.replica)
            for sentinel in self.sentinels:
                config = sentinel.folder / "sentinel.conf"
                lines = [f"port {sentinel.port}", "bind 127.0.0.1", f"dir {sentinel.folder}",
                         f"logfile {sentinel.folder / 'sentinel.log'}",
                         f"sentinel monitor {SERVICE} 127.0.0.1 {self.primary.port} 2",
                         f"sentinel down-after-milliseconds {SERVICE} {self.down_after_ms}",
                         f"sentinel failover-timeout {SERVICE} 2000"]
                if self.primary.password:
                    lines.append(f"sentinel auth-pass {SERVICE} {self.primary.password}")
                if sentinel.password:
                    # Each sentinel logs in to the others with its own password.
                    lines += [f"requirepass {sentinel.password}", f"sentinel sentinel-pass {sentinel.password}"]
                config.write_text("\n".join(lines) + "\n")
                sentinel.start([servers.server_binary("redis"), str(config), "--sentinel"])
            self.wait_until_known()
        except BaseException:
            self.stop()
            raise

    def wait_for_replica(self, replica: Process, timeout: float = 20) -> None:
        deadline = time.monotonic() + timeout
        while b"master_link_status:up" not in replica("INFO", "replication"):
            if time.monotonic() > deadline:
                raise RuntimeError("the replica did not sync")
            time.sleep(0.05)

    def wait_until_known(self, timeout: float = 20) -> None:
        """Until every sentinel knows the replica and the other sentinels."""
        deadline = time.monotonic() + timeout
        while True:
            found = [dict(zip(*[iter(sentinel("SENTINEL", "MASTER", SERVICE))] * 2, strict=True))
                     for sentinel in self.sentinels]
            if all(int(info[b"num-slaves"]) >= 1 and int(info[b"num-other-sentinels"]) >= 2 for info in found):
                return
            if time.monotonic() > deadline:
                raise RuntimeError("the sentinels did not find each other")
            time.sleep(0.05)

    def primary_port(self) -> int:
        """The primary's port as the first live sentinel reports it."""
        sentinel = next(sentinel for sentinel in self.sentinels if sentinel.alive)
        return int(sentinel("SENTINEL", "GET-MASTER-ADDR-BY-NAME", SERVICE)[1])

    def wait_for_failover(self, timeout: float = 30) -> Process:
        """After the primary is stopped: until every sentinel names the
        replica and the replica says it is a primary. Returns it."""
        deadline = time.monotonic() + timeout
        while True:
            ports = {int(sentinel("SENTINEL", "GET-MASTER-ADDR-BY-NAME", SERVICE)[1]) for sentinel in self.sentinels}
            if ports == {self.replica.port} and self.replica("ROLE")[0] == b"master":
                return self.replica
            if time.monotonic() > deadline:
                raise RuntimeError("the sentinels did not promote the replica")
            time.sleep(0.02)

    @property
    def addresses(self) -> str:
        return ",".join(f"127.0.0.1:{sentinel.port}" for sentinel in self.sentinels)

    def url(self, scheme: str = "redis+sentinel") -> str:
        return f"{scheme}://{self.addresses}/{SERVICE}"

    def stop(self) -> None:
        for process in [*self.sentinels, self.replica, self.primary]:
            process.stop()
