"""The documentation site: Sphinx with the furo theme, pages in MyST Markdown.

Built by scripts/docs.sh with warnings as errors. The API pages are read from
the installed package (the native modules included), the algorithm chart is
made by running the limiter against a private redis-server, and the
performance and reliability pages from the newest result files in
bench/results/ (docs/_ext/vorn_docs.py).
"""

from __future__ import annotations

import os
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
# Names that have no page to link to: the standard library's and other
# packages' (intersphinx would need the network), the stubs' private aliases,
# type variables, type aliases and private bases.
nitpick_ignore_regex = [
    ("py:class", r"(collections\.abc|_?asyncio)\.\w+|Logger|CollectorRegistry|pybind11_builtins\.\w+"),
    ("py:class", r"WSGIEnvironment|WSGIApplication"),
    ("py:class", r"_Text|_Many|_CheckOutcome|P|vorn\.decorator\.R|Limits|HeaderStyle"),
    ("py:class", r"vorn\.[a-z_.]+\._\w+"),
    # What both limiters share, and the deny cache's keys: the package's inner workings.
    ("py:class", r"vorn\.checks\.\w+|vorn\.deny_cache\.DenyKey"),
    # The decorator's type variables, the middlewares' answer type and the
    # async limiter's alias in signatures.
    ("py:class", r"D|vorn\.decorator\.[DP]|vorn\.middleware\.answers\.Answer|AsyncLimiter"),
    ("py:obj", r"vorn\.decorator\.[DP]"),
]
# A bare "Limiter" in a docstring may name either limiter: the sync one is meant.
suppress_warnings = ["ref.python"]

autodoc_default_options = {"members": True, "show-inheritance": True, "member-order": "bysource"}
autodoc_typehints = "signature"
# Names in signatures written in full, so that vorn.Limiter and
# vorn.asyncio.Limiter never meet as a bare, ambiguous "Limiter".
autodoc_typehints_format = "fully-qualified"
# The native modules are documented from the modules themselves, whose
# docstrings are theirs, with the types of their stubs (_vorn_core.pyi,
# vorn/_engine.pyi) put in the signatures by docs/_ext/vorn_docs.py.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"
autodoc_preserve_defaults = True
# The native classes keep their constructors' signatures in __init__'s docstring.
autoclass_content = "both"
# A Python subclass of a native class (vorn.Client) keeps its own constructor's
# signature, not the one written in its base's docstring.
autodoc_inherit_docstrings = False
# The package's docstrings are plain prose in which `name` marks code.
default_role = "literal"

html_theme = "furo"
html_title = "vorn"
html_static_path: list[str] = []
html_show_sourcelink = False

# Only the site's own links are checked: the build machine has no internet.
linkcheck_ignore = [r"^https?://", r"^mailto:"]
linkcheck_anchors = True
