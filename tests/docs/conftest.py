"""Private servers for the documentation's examples: one redis-server with a
TLS port and an ACL user besides its plain port, and, for the pages that need
one, a one-node Redis Cluster."""

from __future__ import annotations

import pytest
import trustme

from support.cluster import PrivateCluster
from support.servers import RedisServer, free_port


@pytest.fixture(scope="session")
def authority(tmp_path_factory):
    folder = tmp_path_factory.mktemp("certificates")
    authority = trustme.CA()
    server = authority.issue_cert("127.0.0.1", "localhost")
    authority.cert_pem.write_to_path(str(folder / "ca.pem"))
    server.private_key_and_cert_chain_pem.write_to_path(str(folder / "server.pem"))
    return folder


@pytest.fixture(scope="session")
def docs_redis(tmp_path_factory, authority):
    tls_port = free_port()
    server = RedisServer(tmp_path_factory.mktemp("redis"), (
        "--tls-port", str(tls_port), "--tls-cert-file", str(authority / "server.pem"),
        "--tls-key-file", str(authority / "server.pem"), "--tls-ca-cert-file", str(authority / "ca.pem"),
        "--tls-auth-clients", "no", "--user", "app", "on", ">s3cret", "~*", "&*", "+@all"))
    server.start()
    server.tls_port = tls_port
    yield server
    server.stop()


@pytest.fixture(scope="session")
def docs_cluster(tmp_path_factory):
    cluster = PrivateCluster(tmp_path_factory.mktemp("cluster"), primaries=1, replicas=0)
    cluster.start()
    yield cluster
    cluster.stop()
