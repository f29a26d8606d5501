"""The code blocks of the documentation's pages, as the tests read them."""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
# The README's quick start is an example like the pages': it runs too.
README = ROOT / "README.md"

# A fenced block: its fence (three backticks or more), the language, the body.
FENCE = re.compile(r"^(?P<fence>`{3,})(?P<info>[^\n`]*)\n(?P<body>.*?)^(?P=fence)[ \t]*$", re.MULTILINE | re.DOTALL)

# What a page's blocks may be: code that runs (python), sessions compared with
# their output (pycon), the output a python block prints (text), and commands
# for a shell (sh), which the tests do not run. Directives ({toctree} ...) are
# Sphinx's.
RUN, SESSION, OUTPUT, SHELL = "python", "pycon", "text", "sh"
LANGUAGES = {RUN, SESSION, OUTPUT, SHELL}


@dataclass
class Block:
    language: str
    body: str
    line: int
    output: str | None = None  # for a python block: the text block right after it


def blocks(page: Path) -> list[Block]:
    """The page's fenced blocks in order, each python block with the text
    block right after it, if one follows with nothing in between."""
    text = page.read_text()
    found: list[Block] = []
    last: Block | None = None  # the block just before, None after a directive
    last_end = 0
    for match in FENCE.finditer(text):
        language = match["info"].strip()
        block = None if language.startswith("{") else Block(language, match["body"],
                                                            text.count("\n", 0, match.start()) + 1)
        follows_code = last is not None and last.language == RUN and not text[last_end:match.start()].strip()
        if block is not None and block.language == OUTPUT and follows_code and last is not None:
            last.output = block.body
            block = None
        elif block is not None:
            found.append(block)
        last, last_end = block, match.end()
    return found


def pages() -> list[Path]:
    """The site's pages, and the README, whose examples are held to the same rules."""
    return [*sorted(DOCS.glob("*.md")), README]
