"""Turns a finished test run (ctest, pytest or libFuzzer) and the sanitizer
reports it left into one record of the stress table.

    python record_run.py --part NAME --tried TEXT --log LOG --exit-code N
                         [--sanitizer-dir DIR] --result FILE
"""

from __future__ import annotations

import argparse
import json
import re
import sys
from pathlib import Path

from sanitizer_report import summarize


def counts(log: str) -> tuple[int, int, str]:
    """(calls, failed, why) from the runner's closing lines."""
    if match := re.search(r"tests passed, (\d+) tests failed out of (\d+)", log):  # ctest
        return int(match.group(2)), int(match.group(1)), "failed tests" if int(match.group(1)) else ""
    if match := re.search(r"Done (\d+) runs in", log):  # libFuzzer
        return int(match.group(1)), 0, ""
    if "==ERROR: libFuzzer" in log or "SUMMARY: AddressSanitizer" in log and "Done " not in log:
        return 0, 1, "the fuzzer stopped on a finding"
    failed = sum(int(n) for n in re.findall(r"(\d+) failed", log[-2000:]))
    passed = sum(int(n) for n in re.findall(r"(\d+) passed", log[-2000:]))
    return passed + failed, failed, "failed tests" if failed else ""


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", required=True)
    parser.add_argument("--tried", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--exit-code", type=int, required=True)
    parser.add_argument("--sanitizer-dir")
    parser.add_argument("--result", required=True)
    options = parser.parse_args()

    log = Path(options.log).read_text(errors="replace")
    calls, failed, why = counts(log)
    sanitizer = summarize(Path(options.sanitizer_dir)) if options.sanitizer_dir else None
    problems = []
    if options.exit_code != 0:
        problems.append(f"exit code {options.exit_code}")
    if failed:
        problems.append(f"{failed} {why}")
    crashes = 1 if options.exit_code >= 128 or options.exit_code < 0 else 0
    leaks = "-"
    if sanitizer:
        problems += sanitizer["errors"] + sanitizer["examples"]
        crashes += sanitizer["error_count"]
        leaks = f"{sanitizer['module_leaks']} in the module's code"
        kept = [f"{sanitizer['interpreter_leaks']} of the interpreter's own"] if sanitizer["interpreter_leaks"] else []
        if sanitizer["function_records"]:
            kept.append(f"{sanitizer['function_records']} pybind11 function records")
        if kept:
            leaks += f" ({' and '.join(kept)} at exit)"
    record = {"part": options.part, "tried": options.tried, "calls": calls, "failed": failed, "why": why,
              "crashes": crashes, "leaks": leaks, "problems": problems}
    with open(options.result, "a") as file:
        file.write(json.dumps(record) + "\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
