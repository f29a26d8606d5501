"""The module refuses an interpreter of another minor version than the one it
was built for: at load time, and through its own check where the loader lets
it run (lazy symbol binding)."""

import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _vorn_core

BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


# Every CPython the package is built for.
SUPPORTED = ("3.11", "3.12", "3.13")


def find_interpreter(version: str) -> str | None:
    """CPython VERSION from pyenv or the system, if this machine has it."""
    pyenv_root = os.environ.get("PYENV_ROOT", str(Path.home() / ".pyenv"))
    if shutil.which("pyenv"):
        pyenv_root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() or pyenv_root
    candidates = sorted(glob.glob(f"{pyenv_root}/versions/{version}*/bin/python{version}"))
    candidates.append(f"/usr/bin/python{version}")
    return next((candidate for candidate in candidates if os.access(candidate, os.X_OK)), None)


OTHERS = [path for path in map(find_interpreter, (v for v in SUPPORTED if v != BUILT_FOR)) if path]


@pytest.mark.skipif(not OTHERS, reason="no second supported CPython on this machine")
@pytest.mark.parametrize("other", OTHERS or [None])
@pytest.mark.parametrize("binding", ["default", "lazy"])
def test_another_interpreter_cannot_import_the_module(tmp_path, other, binding):
    # Under its plain name, so that the other interpreter's import system finds it.
    shutil.copy(_vorn_core.__file__, tmp_path / "_vorn_core.so")
    flags = "sys.setdlopenflags(os.RTLD_LAZY)" if binding == "lazy" else "pass"
    probe = (f"import os, sys\n{flags}\n"
             "try:\n    import _vorn_core\nexcept ImportError as error:\n"
             "    print('ImportError:', error)\n    print(sys.version)\nelse:\n    print('imported')\n")
    result = subprocess.run([other, "-c", probe], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("ImportError: "), result.stdout
    message, version = lines[:2]
    if binding == "lazy":
        # The loader leaves the missing interpreter functions unresolved, so the
        # module's own version check runs first and names both versions.
        assert message == (f"ImportError: Python version mismatch: module was compiled for Python {BUILT_FOR}, "
                           f"but the interpreter version is incompatible: {version}.")
