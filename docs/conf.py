"""The documentation site: Sphinx with the furo theme, pages in MyST Markdown.

Built by scripts/docs.sh with warnings as errors. The API pages are read from
the installed package (the native modules included), the algorithm chart is
made by running the limiter against a private redis-server, and the
performance and reliability pages from the newest result files in
bench/results/ (docs/_ext/vorn_docs.py).
"""

from __future__ import annotations

import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "vorn"
author = "the vorn developers"
copyright = "2026, the vorn developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
    "vorn_docs",
]
# No mapping to other sites is fetched (the build runs offline): references to
# the standard library are spelled out as text instead.
intersphinx_mapping: dict[str, tuple[str, str | None]] = {}

source_suffix = {".md": "markdown"}
exclude_patterns = ["_build", "_generated/*.md"]
myst_enable_extensions = ["colon_fence", "deflist"]
# Every heading down to the third level gets an anchor that links may name.
myst_heading_anchors = 3

# Every reference must resolve: a name that moves or disappears fails the build.
nitpicky = True
# Names from the standard library and from packages the site does not map
# (intersphinx would need the network), as autodoc writes them in signatures.
nitpick_ignore_regex = [
    ("py:class", r"(typing|collections\.abc|types|logging|asyncio|_typeshed)\..*"),
    ("py:class", r"(Any|Awaitable|Callable|Iterable|Iterator|Mapping|Sequence|TracebackType|Logger|Path)"),
    ("py:class", r"(prometheus_client|starlette|flask|django)\..*"),
    ("py:class", r"(vorn\.limiter\.)?(EngineClient|AsyncEngineClient|Plan|_.*)"),
    ("py:class", r"(SupportsInt|SupportsIndex|Collection|Generator|map|_Text|_Many|_T)"),
    ("py:class", r"(WSGIApplication|ASGIApplication|StartResponse|WSGIEnvironment|Scope|Receive|Send|Environ)"),
    ("py:class", r".*\b(dict|list|tuple|set|frozenset)\[.*"),
    ("py:obj", r"(typing|collections\.abc)\..*"),
    ("py:class", r"vorn\.[a-z_.]*\.T"),
]

autodoc_default_options = {"members": True, "show-inheritance": True, "member-order": "bysource"}
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
# The package's docstrings are plain prose in which `name` marks code.
default_role = "literal"

html_theme = "furo"
html_title = "vorn"
html_static_path: list[str] = []
html_show_sourcelink = False

# Only the site's own links are checked: the build machine has no internet.
linkcheck_ignore = [r"^https?://", r"^mailto:"]
linkcheck_anchors = True
