"""The README's main job runs, on a private server of its own or on the embedded
engine, and so do the framework recipes, each under a real web server: all
say what they should."""

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize("example, options, expected", [
    ("rate_limit.py", [], ["dave      300       30     270", "checks per second"]),
    # The same table with no server: the embedded engine runs the same scripts.
    ("rate_limit.py", ["--memory"], ["The embedded engine", "dave      300       30     270", "checks per second"]),
    ("engine_demo.py", [], ["dave        40       10      30     0", "the client reloaded the script by itself",
                            "NOSCRIPT received, re-loading script..."]),
    *((recipe, [], [f"{recipe[:-3]}:", f"a free key's first ten requests: {[200] * 10}",
                    "its eleventh: 429, Retry-After: ", "a pro key: 200, 99 of 100 left",
                    "/search, a limit of its own: 200, 99 of 100 left"])
      for recipe in ("fastapi_app.py", "flask_app.py", "django_app.py")),
])
def test_example_runs(example, options, expected):
    result = subprocess.run([sys.executable, str(EXAMPLES / example), *options], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    for text in expected:
        assert text in result.stdout
