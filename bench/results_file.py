"""Dated result files: every benchmark and the stress command save what they
measured as data, and the documentation's performance and reliability pages
are generated from the newest file of each kind.

A file is bench/results/<kind>-<YYYY-MM-DDTHHMMSS>.json:

    {"kind": "limits", "date": "2026-12-17T05:45:00", "command": "scripts/bench.sh limits ...",
     "source": "measured", "machine": {...}, "title": "...", "notes": ["..."],
     "tables": [{"title": "...", "columns": ["check", "calls/s", ...], "rows": [[...], ...],
                 "chart": {"label": ["check"], "value": "calls/s"}}]}

Cells are plain numbers or texts. `chart`, when present, asks the docs for a
bar chart of the `value` column, one bar a row, named by the `label` columns.
"""

from __future__ import annotations

import json
import os
import platform
import shlex
import subprocess
import sys
from datetime import datetime
from pathlib import Path
from typing import Any

RESULTS = Path(__file__).resolve().parent / "results"


def machine() -> dict[str, Any]:
    """What the figures depend on: the processor, its cores, the system, the
    interpreter, the server and how busy the machine was."""
    cpu = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    debian = Path("/etc/debian_version")
    try:
        words = subprocess.run(["redis-server", "--version"], capture_output=True, text=True, timeout=10).stdout
        redis = next((word[2:] for word in words.split() if word.startswith("v=")), "?")
    except (OSError, subprocess.SubprocessError):
        redis = "?"
    return {"cpu": cpu, "cores": os.cpu_count(),
            "system": f"Debian {debian.read_text().strip()}" if debian.exists() else platform.platform(),
            "python": platform.python_version(), "redis": redis,
            "load_average": round(os.getloadavg()[0], 2)}


def table(title: str, columns: list[str], rows: list[list[Any]], *,
          chart_label: list[str] | None = None, chart_value: str | None = None) -> dict[str, Any]:
    """One table of a result file; with `chart_value`, drawn as bars too."""
    entry: dict[str, Any] = {"title": title, "columns": columns, "rows": rows}
    if chart_value:
        entry["chart"] = {"label": chart_label or columns[:1], "value": chart_value}
    return entry


def cell(text: str) -> Any:
    """A printed cell as data: 8,799 and 1.32x are numbers, anything else stays text."""
    plain = text.strip().replace(",", "").removesuffix("x")
    try:
        return int(plain)
    except ValueError:
        try:
            return float(plain)
        except ValueError:
            return text.strip() or None


def markdown_table(title: str, lines: list[str], **chart: Any) -> dict[str, Any]:
    """A table printed in Markdown (a header line, a rule, the rows), as data."""
    rows = [[cell(text) for text in line.strip().strip("|").split("|")] for line in lines
            if line.strip().startswith("|") and not set(line) <= set("|-: ")]
    return table(title, [str(name) for name in rows[0]], rows[1:], **chart)


def write(kind: str, title: str, tables: list[dict[str, Any]], *, notes: list[str] | None = None,
          command: str | None = None, folder: Path | None = None) -> Path:
    """Saves one run's figures as a dated result file and returns its path."""
    now = datetime.now().replace(microsecond=0)
    # scripts/bench.sh names itself; a program run by hand is named as it was run.
    command = command or os.environ.get("VORN_BENCH_COMMAND") or shlex.join(["python", *sys.argv])
    record = {"kind": kind, "date": now.isoformat(), "command": command,
              "source": "measured", "machine": machine(), "title": title, "notes": notes or [],
              "tables": tables}
    target = folder or Path(os.environ.get("VORN_RESULTS_DIR") or RESULTS)
    target.mkdir(parents=True, exist_ok=True)
    path = target / f"{kind}-{now:%Y-%m-%dT%H%M%S}.json"
    path.write_text(json.dumps(record, indent=1, ensure_ascii=False) + "\n")
    print(f"results: {path}", file=sys.stderr)
    return path


def newest(kind: str, folder: Path = RESULTS) -> dict[str, Any] | None:
    """The newest result file of a kind, read, with its name as `file`; None
    when there is none."""
    records = [{**json.loads(path.read_text()), "file": path.name} for path in folder.glob(f"{kind}-*.json")]
    return max(records, key=lambda record: record["date"], default=None)
