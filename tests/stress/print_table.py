"""Prints the stress table from the records of the parts (one JSON record a
line) and the status line of each part (name, verdict, seconds).

    python print_table.py RESULTS STATUS [full]

With `full`, the table is also saved as a dated result file in bench/results/.
"""

from __future__ import annotations

import json
import sys
import textwrap
from pathlib import Path

COLUMNS = [("part", 24), ("what was tried", 44), ("calls", 9), ("failed: why", 44), ("crashes", 7), ("leaks", 30)]


def cell_lines(text: str, width: int) -> list[str]:
    return textwrap.wrap(str(text), width) or [""]


def save(records: list[dict], status: list[str]) -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
    from results_file import table, write

    rows = [[record["part"], record["tried"], record["calls"], record["failed"], record.get("why") or None,
             record["crashes"], record["leaks"]] for record in records]
    notes = [f"{record['part']}: failures "
             + ", ".join(f"{kind} {count:,}" for kind, count in record["outcomes"].items())
             for record in records if record.get("outcomes")]
    write("stress", "Reliability stress, the full run",
          [table("Every part", ["part", "what was tried", "calls", "failed", "why", "crashes", "leaks"], rows)],
          notes=notes + status, command="scripts/stress.sh")


def main() -> int:
    records = [json.loads(line) for line in Path(sys.argv[1]).read_text().splitlines() if line.strip()]
    rows = []
    for record in records:
        failed = f"{record['failed']:,}" + (f": {record['why']}" if record.get("why") else "")
        rows.append([record["part"], record["tried"], f"{record['calls']:,}", failed, str(record["crashes"]),
                     record["leaks"]])
    print(" | ".join(name.ljust(width) for name, width in COLUMNS))
    print("-+-".join("-" * width for _, width in COLUMNS))
    for row in rows:
        wrapped = [cell_lines(cell, width) for cell, (_, width) in zip(row, COLUMNS)]
        for line in range(max(map(len, wrapped))):
            print(" | ".join((cells[line] if line < len(cells) else "").ljust(width)
                             for cells, (_, width) in zip(wrapped, COLUMNS)).rstrip())
    print()
    for record in records:
        extra = {key: value for key, value in record.items()
                 if key not in ("part", "tried", "calls", "failed", "why", "crashes", "leaks", "problems", "replies",
                                "outcomes")}
        if extra:
            print(f"{record['part']}: " + ", ".join(f"{key} {value}" for key, value in extra.items()))
        if record.get("outcomes"):
            print(f"{record['part']}: failures " + ", ".join(f"{k} {v:,}" for k, v in record["outcomes"].items()))
        if record.get("replies"):
            print(f"{record['part']}: replies sent " + ", ".join(f"{k} {v:,}" for k, v in record["replies"].items()))
        for problem in record.get("problems", []):
            print(f"  PROBLEM in {record['part']}: {problem}")
    print()
    status = Path(sys.argv[2]).read_text().splitlines()
    for line in status:
        print(line)
    failed = [line for line in status if " passed " not in line]
    print(f"{len(status) - len(failed)} passed, {len(failed)} failed")
    if sys.argv[3:] == ["full"]:
        save(records, status)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
