"""What the site generates when it is built, into docs/_generated/ (never
committed), for the pages to include:

- the algorithm chart: the real limiter, run against a private redis-server
  on simulated time (each check passes `now=`), so the chart is the same on
  every build and shows what the scripts do, not what a model of them does;
- the performance and reliability pages' tables and charts, from the newest
  result file of each kind in bench/results/ (bench/results_file.py).
"""

from __future__ import annotations

import ast
import importlib
import re
import sys
from functools import cache
from pathlib import Path
from typing import Any

from sphinx.application import Sphinx

DOCS = Path(__file__).resolve().parent.parent
ROOT = DOCS.parent
GENERATED = DOCS / "_generated"
RESULT_KINDS = ("engine", "limits", "asyncio", "cluster", "outages", "memory", "frameworks", "stress")

sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "examples"))


def _write_if_changed(path: Path, text: str) -> None:
    # An unchanged file keeps its time, so that Sphinx does not rebuild the pages that include it.
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


# ---------------------------------------------------------------------------
# The algorithms' allowance over time

START = 1_800_000_000.0  # a whole number of 10 s windows since 1970: windows open at t = 0, 10, 20 s
WINDOW = 10


def traffic() -> list[float]:
    """Seconds at which the simulated client sends: a steady pace, then a
    burst on both sides of a window's boundary, then a slower pace."""
    steady = [i * 0.5 for i in range(12)]  # 2 a second for 6 s
    burst = [9.5 + i * 0.1 for i in range(10)]  # 10 requests from 9.5 s to 10.4 s
    slower = [14 + i * 0.7 for i in range(23)]  # about 1.4 a second until 30 s
    return steady + burst + slower


def simulate() -> dict[str, list[tuple[float, bool]]]:
    """Each algorithm's decisions for the same traffic, 10 hits per 10 s."""
    import vorn
    from private_redis import private_server

    limits = {
        "FixedWindow(limit=10, period=10)": vorn.FixedWindow(limit=10, period=WINDOW),
        "SlidingWindow(limit=10, period=10)": vorn.SlidingWindow(limit=10, period=WINDOW),
        "SlidingLog(limit=10, period=10)": vorn.SlidingLog(limit=10, period=WINDOW),
        "GCRA(rate=10, period=10, burst=10)": vorn.GCRA(rate=10, period=WINDOW, burst=10),
    }
    decisions: dict[str, list[tuple[float, bool]]] = {}
    with private_server() as (port, _folder), vorn.Client("127.0.0.1", port) as client:
        limiter = vorn.Limiter(client, namespace="docs-chart")
        for name, limit in limits.items():
            decisions[name] = [(t, limiter.hit(name, limit, now=START + t).allowed) for t in traffic()]
    return decisions


def algorithm_chart(path: Path, table_path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    decisions = simulate()
    figure, axes = plt.subplots(len(decisions), 1, figsize=(9, 9), sharex=True)
    rows = []
    for axis, (name, made) in zip(axes, decisions.items()):
        allowed = [t for t, ok in made if ok]
        denied = [t for t, ok in made if not ok]
        # Hits allowed in the last 10 s, sampled finely: what a user of the API experiences.
        samples = [i / 20 for i in range(0, 30 * 20 + 1)]
        trailing = [sum(1 for t in allowed if s - WINDOW < t <= s) for s in samples]
        axis.plot(samples, trailing, color="#2b6cb0", label="allowed in the last 10 s")
        axis.axhline(10, color="#999999", linestyle="--", linewidth=1, label="the limit, 10")
        axis.scatter(allowed, [-1.5] * len(allowed), marker="|", color="#2b6cb0", label="allowed")
        axis.scatter(denied, [-3] * len(denied), marker="|", color="#c53030", label="denied")
        for boundary in (10, 20):
            axis.axvline(boundary, color="#dddddd", linewidth=1, zorder=0)
        axis.set_title(name, fontsize=10, loc="left")
        axis.set_ylim(-4.5, 21)
        axis.set_ylabel("hits")
        most = max(trailing)
        rows.append([name, len(made), len(allowed), len(denied), most])
    axes[0].legend(fontsize=8, loc="upper right", ncol=2)
    axes[-1].set_xlabel("seconds (windows open at 0, 10 and 20 s)")
    figure.suptitle("The same traffic against each algorithm: the real limiter on a private redis-server, "
                    "simulated time", fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)
    lines = ["| limit | sent | allowed | denied | most allowed in any 10 s |", "|---|---:|---:|---:|---:|"]
    lines += [f"| `{name}` | {sent} | {allowed} | {denied} | {most} |" for name, sent, allowed, denied, most in rows]
    _write_if_changed(table_path, "\n".join(lines) + "\n")


# ---------------------------------------------------------------------------
# Result files as pages


def _format(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, int):
        return f"{value:,}"
    if isinstance(value, float):
        return f"{value:,.3f}".rstrip("0").rstrip(".") if abs(value) < 1000 else f"{value:,.0f}"
    return str(value).replace("|", "\\|")


def _numeric(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def result_chart(table: dict[str, Any], path: Path) -> None:
    """A bar a row: the table's chart column, named by its label columns."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    columns = table["columns"]
    value_at = columns.index(table["chart"]["value"])
    label_at = [columns.index(name) for name in table["chart"]["label"]]
    # A number among the labels is named by its column: "4 processes", "100 tasks".
    bars = [(", ".join(f"{_format(row[i])} {columns[i]}" if _numeric(row[i]) else _format(row[i])
                       for i in label_at), row[value_at]) for row in table["rows"] if _numeric(row[value_at])]
    figure, axis = plt.subplots(figsize=(9, 0.3 * len(bars) + 1.2))
    names = [name for name, _ in bars][::-1]
    values = [value for _, value in bars][::-1]
    ours = ("vorn", "_vorn_core")
    mixed = any(name.startswith(ours) for name in names) and not all(name.startswith(ours) for name in names)
    colours = ["#999999" if mixed and not name.startswith(ours) else "#2b6cb0" for name in names]
    axis.barh(names, values, color=colours)
    if "ratio" in table["chart"]["value"]:
        axis.axvline(1, color="#c53030", linewidth=1, linestyle="--")  # as fast as the peer
    axis.set_xlabel(table["chart"]["value"])
    axis.set_title(table["title"], fontsize=9, loc="left")
    axis.tick_params(axis="y", labelsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)


def result_page(kind: str, results: Path = ROOT / "bench" / "results", images: Path = GENERATED) -> str:
    """The newest result file of a kind as Markdown: what was run where and
    when, its tables, and a chart of each table that asks for one (saved in
    `images`, linked from the site's root)."""
    from results_file import newest

    record = newest(kind, results)
    if record is None:
        command = "scripts/stress.sh" if kind == "stress" else f"scripts/bench.sh {kind}"
        return f"No result file of this kind yet: run `{command}`.\n"
    machine = record["machine"]
    facts = ", ".join(f"{name.replace('_', ' ')} {value}" for name, value in machine.items() if value is not None)
    out = [f"**{record['title']}.** Run of {record['date'].replace('T', ' ')[:16]}, `{record['command']}`; "
           f"{facts}.", ""]
    if record["source"] != "measured":
        out += [f"*These figures were {record['source']}: the next run of `{record['command']}` replaces them.*", ""]
    for number, table in enumerate(record["tables"]):
        out += [f"*{table['title']}*", ""]
        out.append("| " + " | ".join(table["columns"]) + " |")
        out.append("|" + "|".join("---:" if any(_numeric(row[i]) for row in table["rows"]) else "---"
                                  for i in range(len(table["columns"]))) + "|")
        out += ["| " + " | ".join(_format(cell) for cell in row) + " |" for row in table["rows"]]
        out.append("")
        if table.get("chart"):
            image = f"results-{kind}-{number}.png"
            result_chart(table, images / image)
            out += [f"![{table['title']}: {table['chart']['value']}](/{GENERATED.name}/{image})", ""]
    if record.get("notes"):
        out += ["```text", *record["notes"], "```", ""]
    out.append(f"Result file: `bench/results/{record['file']}`.")
    return "\n".join(out) + "\n"


def generate(app: Sphinx) -> None:
    GENERATED.mkdir(exist_ok=True)
    chart = GENERATED / "algorithms.png"
    if not chart.exists() or app.config.vorn_docs_rerun_simulation:
        algorithm_chart(chart, GENERATED / "algorithms-table.md")
    for kind in RESULT_KINDS:
        _write_if_changed(GENERATED / f"results-{kind}.md", result_page(kind))


# ---------------------------------------------------------------------------
# The API pages: the native modules' types from their stubs, and the
# package's plain docstrings read as reStructuredText

STUBS = {"_vorn_core": ROOT / "python" / "_vorn_core.pyi", "vorn._engine": ROOT / "python" / "vorn" / "_engine.pyi"}


@cache
def stub_signatures(module: str) -> dict[str, tuple[str, str | None]]:
    """"Class.method" -> (its parameters without self, its return type), as the stub writes them."""
    signatures: dict[str, tuple[str, str | None]] = {}
    for node in ast.parse(STUBS[module].read_text()).body:
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    arguments = member.args
                    arguments.posonlyargs = [a for a in arguments.posonlyargs if a.arg != "self"]
                    arguments.args = [a for a in arguments.args if a.arg != "self"]
                    returns = ast.unparse(member.returns) if member.returns else None
                    signatures[f"{node.name}.{member.name}"] = (f"({ast.unparse(arguments)})", returns)
    return signatures


def _owner(dotted: str) -> Any:
    """The object a dotted name names: a module, then attributes."""
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            found = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for part in parts[cut:]:
            found = getattr(found, part)
        return found
    raise ImportError(dotted)


def qualified_names(app: Sphinx, what: str, name: str, obj: Any, options: Any, signature: str | None,
                    return_annotation: str | None) -> tuple[str | None, str | None] | None:
    """The signature with the native modules' types from their stubs, and
    every bare class name that autodoc left as text (an annotation it could
    not evaluate) written in full: a bare "Limiter" names two classes."""
    found = native_signature(what, name, obj)
    if found is not None:
        signature, return_annotation = found
    module = sys.modules.get(getattr(obj, "__module__", None) or "")
    if module is None:
        return found

    def qualify(text: str | None) -> str | None:
        def full(match: re.Match[str]) -> str:
            value = getattr(module, match[0], None)
            if isinstance(value, type) and value.__module__.startswith("vorn"):
                return f"{value.__module__}.{value.__qualname__}"
            return match[0]

        return None if text is None else re.sub(r"(?<![.\w])[A-Z]\w*", full, text)

    return qualify(signature), qualify(return_annotation)


def native_signature(what: str, name: str, obj: Any) -> tuple[str, str | None] | None:
    """A native class's constructor or method (inherited ones included, as
    vorn.Client's) takes its signature from the module's stub."""
    if what == "class":
        classes, member = getattr(obj, "__mro__", ()), "__init__"
    elif what == "method":
        owner, _, member = name.rpartition(".")
        classes = getattr(_owner(owner), "__mro__", ())
    else:
        return None
    for cls in classes:
        if member in vars(cls):
            found = stub_signatures(cls.__module__).get(f"{cls.__name__}.{member}") \
                if cls.__module__ in STUBS else None
            if found is None:
                return None
            return found[0], (found[1] if what == "method" else None)
    return None


def literal_blocks(app: Sphinx, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    """The package's docstrings set code apart by indenting it after a blank
    line, as plain text does: such a block becomes a literal block."""
    index = 1
    while index < len(lines):
        line, before = lines[index], lines[index - 1]
        opens = line.startswith("    ") and not before.strip()
        earlier = next((text for text in reversed(lines[:index - 1]) if text.strip()), "")
        if opens and earlier and not earlier.startswith(" ") and not earlier.rstrip().endswith("::"):
            lines[index:index] = ["::", ""]
            index += 2
        index += 1


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_config_value("vorn_docs_rerun_simulation", True, "env")
    app.connect("builder-inited", generate)
    app.connect("autodoc-process-signature", qualified_names)
    app.connect("autodoc-process-docstring", literal_blocks)
    return {"parallel_read_safe": True, "version": "1"}
