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
    ("py:class", r"vorn\.[a-z_.]*\.(T|P|R)"),
    ("py:class", r"(P|R|T)"),
    # Private bases, type aliases and the binding's base class are not part of the API.
    ("py:class", r"vorn\.[a-z_.]*\._\w+"),
    ("py:class", r"vorn\.(limiter\.Limits|decision\.HeaderStyle|metrics\.DecisionHook)"),
    ("py:class", r"vorn\.middleware\.(asgi|wsgi)\.(Scope|Receive|Send|ASGIApp|Message)"),
    ("py:class", r"pybind11_builtins\..*"),
    ("py:class", r"(CollectorRegistry|Limits|HeaderStyle|DecisionHook|OptExcInfo)"),
]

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
