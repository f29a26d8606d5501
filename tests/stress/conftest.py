"""The Python tests' fixtures (the fake server, clients that log to a
temporary file), for the stress parts that run under pytest."""

import importlib.util
import sys
from pathlib import Path

PYTHON_TESTS = Path(__file__).resolve().parent.parent / "python"
sys.path.insert(0, str(PYTHON_TESTS))
_spec = importlib.util.spec_from_file_location("vorn_python_fixtures", PYTHON_TESTS / "conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)

fake_redis = _fixtures.fake_redis
log = _fixtures.log
free_port = _fixtures.free_port
