"""Every link inside the built site leads somewhere: the file exists and, when
the link names a place in it, the page has an element with that id. (Sphinx
already fails the build on a reference it cannot resolve; this reads what it
wrote, raw HTML links and generated pages included.)"""

from __future__ import annotations

import re
from pathlib import Path
from urllib.parse import unquote, urlsplit

SITE = Path(__file__).resolve().parents[2] / "build" / "docs" / "html"
LINK = re.compile(r'<(?:a|link|img|script)\b[^>]*?\b(?:href|src)="([^"]+)"')
ID = re.compile(r'\bid="([^"]+)"')


def test_every_internal_link_resolves():
    pages = sorted(SITE.glob("*.html"))
    assert len(pages) >= 15, "build the site first: scripts/docs.sh"
    ids = {page: set(ID.findall(page.read_text())) for page in pages}
    broken = []
    checked = 0
    for page in pages:
        for link in LINK.findall(page.read_text()):
            parts = urlsplit(link)
            if parts.scheme or parts.netloc:
                continue
            target = (page.parent / unquote(parts.path)).resolve() if parts.path else page
            if not target.exists():
                broken.append((page.name, link))
            elif parts.fragment and target.suffix == ".html":
                known = ids.get(target) or set(ID.findall(target.read_text()))
                if unquote(parts.fragment) not in known:
                    broken.append((page.name, link))
            checked += 1
    assert broken == []
    assert checked > 500
