"""Reads the reports that AddressSanitizer, LeakSanitizer, ThreadSanitizer and
UndefinedBehaviorSanitizer wrote (log_path=DIR/asan gives DIR/asan.PID) and
sorts them: memory errors and undefined behaviour anywhere, and leaks whose
allocation passed through the module's code (our sources, hiredis, spdlog,
fmt, pybind11) apart from the interpreter's own leaks at exit.

    python sanitizer_report.py DIR      prints a JSON summary; exit 1 on any finding
"""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path

MODULE_FRAME = re.compile(
    r"/src/(client|cluster|hash|logging|python)/|vorn::|_vorn_core|pybind11|spdlog|fmt::|"
    r"\b(redis[A-Z]\w*|sds\w+|hi_\w+|freeReplyObject|create\w+Object)\b")
LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of (\d+) byte", re.M)
# pybind11 keeps the record of each function it binds (its names, signature,
# docstring and argument records) for the life of the process, and frees none
# at exit: one per bound function, never one per call.
FUNCTION_RECORD = re.compile(
    r"pybind11::cpp_function::(make_function_record|initialize_generic)|allocator<pybind11::detail::argument_record>")


def summarize(folder: Path) -> dict:
    errors: list[str] = []
    module_leaks = other_leaks = function_records = 0
    module_leak_bytes = 0
    examples: list[str] = []
    for report in sorted(folder.glob("asan.*")):
        text = report.read_text(errors="replace")
        for line in text.splitlines():
            if "ERROR: AddressSanitizer" in line or "runtime error:" in line or "WARNING: ThreadSanitizer" in line:
                errors.append(line.strip()[:200])
        blocks = LEAK_HEADER.split(text)
        # split gives [before, kind, bytes, body, kind, bytes, body, ...]
        for index in range(1, len(blocks) - 2, 3):
            body = blocks[index + 2].split("\n\n")[0]
            allocated_by = "\n".join(body.splitlines()[:4])
            if FUNCTION_RECORD.search(allocated_by):
                function_records += 1
            elif MODULE_FRAME.search(body):
                module_leaks += 1
                module_leak_bytes += int(blocks[index + 1])
                examples.append(body[:600])
            else:
                other_leaks += 1
    return {"errors": errors[:20], "error_count": len(errors), "module_leaks": module_leaks,
            "module_leak_bytes": module_leak_bytes, "interpreter_leaks": other_leaks,
            "function_records": function_records, "examples": examples[:3]}


def main() -> int:
    summary = summarize(Path(sys.argv[1]))
    print(json.dumps(summary, indent=1))
    return 1 if summary["error_count"] or summary["module_leaks"] else 0


if __name__ == "__main__":
    sys.exit(main())
