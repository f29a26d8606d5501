"""Per-call figures from a callgrind profile restricted to one entry function
(valgrind --tool=callgrind --toggle-collect=ENTRY): instructions, allocations
and frees per call of ENTRY, and the functions that cost the most instructions
of their own.

    python bench/callgrind_summary.py CALLGRIND_OUT ENTRY [TOP]

ENTRY is the start of the function's name as callgrind prints it, such as
vorn::RedisClient::eval_script; the number of its calls comes from the profile.
Instruction counts are repeatable from run to run, unlike times on a shared
machine.
"""

import re
import sys
from collections import Counter

# operator new and delete call malloc and free, so the C functions count them all.
ALLOCATORS = {"malloc", "calloc", "realloc"}
NAME = re.compile(r"^\((\d+)\)(?: (.*))?$")


def parse(path):
    """Returns (total instructions, exclusive instructions by function, calls by callee)."""
    names = {}
    exclusive = Counter()
    calls = Counter()
    total = 0
    function = callee = None
    pending_call = False

    def resolve(text):
        match = NAME.match(text)
        if not match:
            return text
        if match.group(2) is not None:
            names[match.group(1)] = match.group(2)
        return names.get(match.group(1), text)

    with open(path) as profile:
        for line in profile:
            line = line.rstrip("\n")
            if line.startswith("fn="):
                function = resolve(line[3:])
            elif line.startswith("cfn="):
                callee = resolve(line[4:])
            elif line.startswith("calls="):
                calls[callee] += int(line[6:].split()[0])
                pending_call = True
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                if pending_call:
                    pending_call = False  # the inclusive cost of the call just named
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    exclusive[function] += int(fields[1])
    return total, exclusive, calls


def short(name):
    """The function's name without its parameter list, for the table."""
    depth = 0
    for index, char in enumerate(name):
        if char == "(" and depth == 0 and index > 0 and not name.startswith("(anonymous namespace)", index):
            return name[:index]
        depth += char == "<"
        depth -= char == ">"
    return name


def summarise(path, entry, top=15):
    total, exclusive, calls = parse(path)
    calls_made = sum(count for name, count in calls.items() if name.startswith(entry))
    if not calls_made:
        sys.exit(f"no call of {entry} in {path}")
    allocations = sum(calls[name] for name in ALLOCATORS)
    print(f"calls of {entry}: {calls_made:,}")
    print(f"instructions per call: {total / calls_made:,.0f}")
    print(f"allocations per call:  {allocations / calls_made:.1f} (malloc, calloc, realloc; operator new included)")
    print(f"frees per call:        {calls['free'] / calls_made:.1f}")
    print(f"\n{'instructions/call':>18}  share  function (own instructions, callees excluded)")
    for name, cost in exclusive.most_common(top):
        print(f"{cost / calls_made:>18,.0f}  {cost / total:5.1%}  {short(name)[:100]}")


def main():
    summarise(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 15)


if __name__ == "__main__":
    main()
