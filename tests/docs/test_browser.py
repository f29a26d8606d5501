"""The built site, opened in headless Chromium as a reader would open it
(scripts/docs.sh builds it first): the home page and a guide page render,
with their navigation, and a screenshot of each is kept with the build in
build/docs/screenshots/."""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import pytest
from PIL import Image

BUILD = Path(__file__).resolve().parents[2] / "build" / "docs"
SITE = BUILD / "html"
WIDTH, HEIGHT = 1400, 1000


def chromium(tmp_path: Path, *arguments: str) -> str:
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    assert binary, "Chromium is missing: scripts/docs.sh installs Debian's chromium"
    result = subprocess.run(
        [binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--hide-scrollbars",
         "--no-first-run",
         f"--user-data-dir={tmp_path / 'profile'}", f"--window-size={WIDTH},{HEIGHT}",
         "--virtual-time-budget=3000", *arguments],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


@pytest.mark.parametrize(("page", "heading", "shot"), [
    ("index.html", "vorn", "home.png"),
    ("limiter.html", "The limiter", "guide.png"),
])
def test_page_renders_with_its_navigation(tmp_path, page, heading, shot):
    assert (SITE / page).exists(), "build the site first: scripts/docs.sh"
    url = (SITE / page).as_uri()
    dom = chromium(tmp_path, "--dump-dom", url)
    # The page's own heading, and the sidebar's links to every guide page, as the browser laid them out.
    assert re.search(rf"<h1>{re.escape(heading)}<a class=\"headerlink\"", dom), dom[:2000]
    sidebar = dom[dom.index('class="sidebar-tree"'):]
    for link in ("quickstart.html", "algorithms.html", "limiter.html", "connecting.html", "performance.html",
                 "api.html", "changelog.html"):
        # The page itself is the sidebar's current entry, linked to its own top.
        assert f'href="{"#" if link == page else link}"' in sidebar, link
    if page != "index.html":
        assert '<a class="current reference internal" href="#">' in sidebar
    # Furo's stylesheet was found: without it the sidebar would not be a sidebar.
    assert "_static/styles/furo.css" in dom

    BUILD.joinpath("screenshots").mkdir(exist_ok=True)
    target = BUILD / "screenshots" / shot
    target.unlink(missing_ok=True)
    chromium(tmp_path, f"--screenshot={target}", url)
    with Image.open(target) as image:
        assert image.size == (WIDTH, HEIGHT)
        # A page that failed to render is one colour; a styled page with text has hundreds.
        colours = image.convert("RGB").getcolors(maxcolors=1_000_000)
        assert colours is not None and len(colours) > 50
        # The sidebar is drawn in its own shade down the left edge, the content in white beside it.
        sidebar_colour = image.getpixel((20, HEIGHT - 20))
        content_colour = image.getpixel((WIDTH // 2, HEIGHT - 20))
        assert sidebar_colour != content_colour
