"""What the distribution installs for type checkers: the stub of _vorn_core
agrees with the module, and mypy reads it and vorn's own annotations."""

import ast
import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import _vorn_core

DISTRIBUTION = importlib.metadata.distribution("vorn-core")
INSTALLED = {str(path) for path in DISTRIBUTION.files}


def test_the_distribution_installs_the_package_its_scripts_and_its_types():
    lua = {f"vorn/lua/{name}.lua" for name in ("prelude", "runner", "gcra", "fixed_window", "sliding_window",
                                                "sliding_log", "concurrency")}
    expected = {"_vorn_core.pyi", "_vorn_core-stubs/__init__.pyi", "vorn/py.typed", "vorn/__init__.py",
                "vorn/middleware/wsgi.py"} | lua
    assert expected <= INSTALLED


def documented_parameters(method) -> list[tuple[str, str | None]]:
    """(name, default text) of each parameter in pybind11's signature line, self left out."""
    line = method.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1:line.rindex(") ->")]
    parameters, depth, current = [], 0, ""
    for char in inside + ",":
        depth += char == "["
        depth -= char == "]"
        if char == "," and depth == 0:
            parameters.append(current.strip())
            current = ""
        else:
            current += char
    named = [re.match(r"(\w+): [^=]+?(?: = (.+))?$", parameter).groups() for parameter in parameters]
    return [(name, default) for name, default in named if name != "self"]


def stub_parameters(function: ast.FunctionDef) -> list[tuple[str, str | None]]:
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    named = [(argument, default) for argument, default in zip(positional, defaults) if argument.arg != "self"]
    return [(f"arg{index}" if argument in arguments.posonlyargs else argument.arg,
             None if default is None else repr(ast.literal_eval(default)))
            for index, (argument, default) in enumerate(named)]


def test_the_stub_names_what_the_module_documents():
    stub = ast.parse(Path(DISTRIBUTION.locate_file("_vorn_core.pyi")).read_text())
    (client,) = [node for node in stub.body if isinstance(node, ast.ClassDef)]
    methods = {node.name: node for node in client.body if isinstance(node, ast.FunctionDef)}
    runtime = {name for name in vars(_vorn_core.RedisClient) if not name.startswith("_")} | {"__init__"}
    assert set(methods) == runtime
    for name, function in methods.items():
        documented = documented_parameters(getattr(_vorn_core.RedisClient, name))
        # The stub names positional-only parameters after their meaning; pybind11 numbers them.
        assert stub_parameters(function) == documented, name


TYPED_USE = '''\
import _vorn_core
import vorn

client = _vorn_core.RedisClient("127.0.0.1", 6379, pool_size=2)
limiter = vorn.Limiter(client, namespace="api", fail_open=True)
decision: vorn.Decision = limiter.hit("user:1", [vorn.GCRA(rate=10, period=1), vorn.SlidingLog(5, 60)], cost=2)
wait: float | None = decision.retry_after
headers: dict[str, str] = decision.headers()
rows: list[int] = client.eval_script("sha", "script", ["key"], [1, 2], key_prefix="p:")
limiter.hit(42, vorn.FixedWindow(10, 60))
client.eval_script("sha", "script", ["key"], [1.5])
text: str = decision.remaining
'''


def test_mypy_checks_a_use_of_both_modules(tmp_path):
    source = tmp_path / "use.py"
    source.write_text(TYPED_USE)
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                              "--cache-dir", str(tmp_path / "cache"), str(source)],
                             capture_output=True, text=True, cwd=tmp_path)
    errors = {int(line.split(":")[1]) for line in checked.stdout.splitlines() if ": error:" in line}
    # Only the three wrong lines at the end: an int identity, a float argument, an int taken for a str.
    assert errors == {10, 11, 12}, checked.stdout
