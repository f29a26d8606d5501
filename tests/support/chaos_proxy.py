"""A proxy to a real server that splits its replies into random pieces and
now and then closes a connection after the server may have run the commands
it carried, as a flaky network would. Runs in threads of the process that
starts it; the stress programs use one per server they reach.
"""

from __future__ import annotations

import random
import socket
import threading
import time


class ChaosProxy:
    """Relays to the server; splits replies at random points, and closes a
    connection now and then (after the server may have run its commands)."""

    def __init__(self, target: int, seed: int):
        self.target = target
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.drops = self.splits = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self.pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, True), daemon=True).start()

    def pump(self, source: socket.socket, sink: socket.socket, replies: bool) -> None:
        try:
            while data := source.recv(65536):
                with self.lock:
                    roll = self.rng.random()
                    cut = self.rng.randrange(len(data) + 1)
                if replies and roll < 0.02:
                    self.drops += 1
                    break
                if replies and roll < 0.5:
                    self.splits += 1
                    sink.sendall(data[:cut])
                    time.sleep(0.001)
                    data = data[cut:]
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                end.close()

    def close(self) -> None:
        self.listener.close()
