"""The Python tests' fixtures for the fake server and the log file, for the
stress parts that run under pytest."""

import sys
from pathlib import Path

PYTHON_TESTS = Path(__file__).resolve().parent.parent / "python"
sys.path.insert(0, str(PYTHON_TESTS))

from servers import fake_redis, log  # noqa: E402, F401 (fixtures)
