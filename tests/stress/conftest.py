"""The Python tests' fixtures for the fake server and the log file, for the
stress parts that run under pytest."""

from support.servers import fake_redis, log  # noqa: F401 (fixtures)
