"""The result files that the benchmarks and the stress command write, and the
pages made from them: the newest file of a kind is the one shown, transcribed
figures say so, and every committed file has what a page needs."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "docs" / "_ext")]

import vorn_docs  # noqa: E402

import results_file  # noqa: E402


def record(kind: str, date: str, source: str, calls: int) -> dict:
    return {"kind": kind, "date": date, "command": f"scripts/bench.sh {kind}", "source": source,
            "machine": {"cores": 2, "load_average": 0.5}, "title": "A run", "notes": ["a note"],
            "tables": [results_file.table("Checks", ["check", "processes", "calls/s"],
                                          [["fixed window", 1, calls], ["sliding log", 4, 900]],
                                          chart_label=["check", "processes"], chart_value="calls/s")]}


def test_the_newest_file_is_the_page(tmp_path):
    old = record("limits", "2026-12-17T05:45:00", "transcribed from the README of 2026-12-17", 111)
    new = record("limits", "2026-12-18T10:00:00", "measured", 222)
    (tmp_path / "limits-2026-12-17T054500.json").write_text(json.dumps(old))
    (tmp_path / "limits-2026-12-18T100000.json").write_text(json.dumps(new))
    (tmp_path / "engine-2026-12-19T100000.json").write_text(json.dumps(record("engine", "2026-12-19T10:00:00",
                                                                              "measured", 333)))
    page = vorn_docs.result_page("limits", tmp_path, tmp_path)
    assert "| fixed window | 1 | 222 |" in page
    assert "111" not in page and "333" not in page and "transcribed" not in page
    assert "limits-2026-12-18T100000.json" in page
    assert (tmp_path / "results-limits-0.png").stat().st_size > 1000

    (tmp_path / "limits-2026-12-18T100000.json").unlink()
    assert "*These figures were transcribed from the README of 2026-12-17" in vorn_docs.result_page(
        "limits", tmp_path, tmp_path)
    assert "No result file of this kind yet: run `scripts/bench.sh cluster`" in vorn_docs.result_page(
        "cluster", tmp_path, tmp_path)


def test_a_written_file_names_its_run(tmp_path, monkeypatch):
    monkeypatch.setenv("VORN_BENCH_COMMAND", "scripts/bench.sh limits --rounds 1")
    lines = ["| check | tasks | checks/s | p50 | x best peer |", "|---|---:|---:|---:|---:|",
             "| gcra | 100 | 54,663 | 1,729 us | 6.47x |", "| gcra | 1 | 8,444 | 138 us |  |"]
    path = results_file.write("asyncio", "A run", [results_file.markdown_table("Checks", lines)], folder=tmp_path)
    written = json.loads(path.read_text())
    assert path.name == f"asyncio-{written['date'].replace(':', '')}.json"
    assert written["command"] == "scripts/bench.sh limits --rounds 1" and written["source"] == "measured"
    assert written["machine"]["cores"] == os.cpu_count() and written["machine"]["redis"] != "?"
    assert written["tables"][0]["columns"] == ["check", "tasks", "checks/s", "p50", "x best peer"]
    assert written["tables"][0]["rows"] == [["gcra", 100, 54663, "1,729 us", 6.47], ["gcra", 1, 8444, "138 us", None]]
    assert results_file.newest("asyncio", tmp_path)["file"] == path.name


def test_a_full_stress_run_saves_its_table(tmp_path):
    records = tmp_path / "results.jsonl"
    records.write_text(json.dumps({"part": "faults under load", "tried": "restarts", "calls": 1200, "failed": 3,
                                   "why": "3 while down", "crashes": 0, "leaks": "-", "problems": [],
                                   "outcomes": {"RuntimeError": 3}}) + "\n")
    status = tmp_path / "status.txt"
    status.write_text("faults-under-load passed 12 s\n")
    environment = {**os.environ, "VORN_RESULTS_DIR": str(tmp_path / "results")}
    for mode in ([], ["full"]):
        subprocess.run([sys.executable, str(ROOT / "tests" / "stress" / "print_table.py"), str(records), str(status),
                        *mode], check=True, capture_output=True, env=environment)
    saved = list((tmp_path / "results").glob("stress-*.json"))
    assert len(saved) == 1  # the short form saves nothing
    table = json.loads(saved[0].read_text())["tables"][0]
    assert table["rows"] == [["faults under load", "restarts", 1200, 3, "3 while down", 0, "-"]]


@pytest.mark.parametrize("path", sorted((ROOT / "bench" / "results").glob("*.json")), ids=lambda path: path.name)
def test_committed_result_files_are_complete(path):
    written = json.loads(path.read_text())
    assert path.name.startswith(f"{written['kind']}-") and written["kind"] in vorn_docs.RESULT_KINDS
    assert written["date"] and written["command"] and written["machine"] and written["source"]
    for table in written["tables"]:
        assert table["rows"] and all(len(row) == len(table["columns"]) for row in table["rows"])
        if "chart" in table:
            assert set(table["chart"]["label"]) | {table["chart"]["value"]} <= set(table["columns"])
