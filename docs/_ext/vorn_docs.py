"""What the site generates when it is built, into docs/_generated/ (never
committed), for the pages to include:

- the algorithm chart: the real limiter, run against a private redis-server
  on simulated time (each check passes `now=`), so the chart is the same on
  every build and shows what the scripts do, not what a model of them does;
- the performance and reliability pages' tables and charts, from the newest
  result file of each kind in bench/results/ (bench/results_file.py).
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

from sphinx.application import Sphinx

DOCS = Path(__file__).resolve().parent.parent
ROOT = DOCS.parent
GENERATED = DOCS / "_generated"
RESULT_KINDS = ("engine", "limits", "asyncio", "cluster", "outages", "stress")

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
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    columns = table["columns"]
    value_at = columns.index(table["chart"]["value"])
    label_at = [columns.index(name) for name in table["chart"]["label"]]
    bars = [(", ".join(_format(row[i]) for i in label_at), row[value_at]) for row in table["rows"]
            if _numeric(row[value_at])]
    figure, axis = plt.subplots(figsize=(9, 0.3 * len(bars) + 1.2))
    names = [name for name, _ in bars][::-1]
    values = [value for _, value in bars][::-1]
    colours = ["#2b6cb0" if name.startswith(("vorn", "_vorn_core")) else "#999999" for name in names]
    axis.barh(names, values, color=colours)
    axis.set_xlabel(table["chart"]["value"])
    axis.tick_params(axis="y", labelsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)


def result_page(kind: str) -> str:
    from results_file import newest

    record = newest(kind)
    if record is None:
        return f"No result file of this kind yet: run `{'scripts/stress.sh' if kind == 'stress' else f'scripts/bench.sh {kind}'}`.\n"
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
            result_chart(table, GENERATED / image)
            out += [f"![{table['title']}: {table['chart']['value']}](/_generated/{image})", ""]
    if record.get("notes"):
        out += ["```text", *record["notes"], "```", ""]
    out.append(f"Result file: `bench/results/{kind}-{record['date'].replace(':', '')}.json`.")
    return "\n".join(out) + "\n"


def generate(app: Sphinx) -> None:
    GENERATED.mkdir(exist_ok=True)
    chart = GENERATED / "algorithms.png"
    if not chart.exists() or app.config.vorn_docs_rerun_simulation:
        algorithm_chart(chart, GENERATED / "algorithms-table.md")
    for kind in RESULT_KINDS:
        _write_if_changed(GENERATED / f"results-{kind}.md", result_page(kind))


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_config_value("vorn_docs_rerun_simulation", True, "env")
    app.connect("builder-inited", generate)
    return {"parallel_read_safe": True, "version": "1"}
