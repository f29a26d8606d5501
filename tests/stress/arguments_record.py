"""The table row of the hostile-arguments part: the calls that the hypothesis
tests counted (plain and ASan runs) and the sanitizer's findings.

    python arguments_record.py COUNTS SANITIZER_DIR TRIED    prints one JSON record
"""

from __future__ import annotations

import json
import sys
from collections import Counter
from pathlib import Path

from sanitizer_report import summarize


def main() -> int:
    counts_file, sanitizer_dir, tried = sys.argv[1:4]
    outcomes: Counter = Counter()
    runs = 0
    if Path(counts_file).exists():
        for line in Path(counts_file).read_text().splitlines():
            outcomes.update(json.loads(line))
            runs += 1
    sanitizer = summarize(Path(sanitizer_dir))
    failed = {outcome: count for outcome, count in outcomes.items() if outcome != "value"}
    record = {
        "part": "hostile arguments",
        "tried": f"hypothesis, every method and the constructor: {tried}",
        "calls": sum(outcomes.values()),
        "failed": sum(failed.values()),
        "why": ", ".join(f"{count} {outcome}" for outcome, count in Counter(failed).most_common()),
        "crashes": sanitizer["error_count"] + (2 - runs if runs < 2 else 0),
        "leaks": f"{sanitizer['module_leaks']} in the module's code (ASan run)",
        "problems": sanitizer["errors"] + sanitizer["examples"] + ([] if runs == 2 else ["a run did not finish"]),
    }
    print(json.dumps(record))
    return 0


if __name__ == "__main__":
    sys.exit(main())
