"""Every code example of the documentation (the site's pages and the README)
runs and shows what its page says.

Each page runs in one namespace, its blocks in order, in a folder of its own,
against private servers: the addresses the pages write (127.0.0.1:6379, the
TLS port 6380, the cluster node 7000) and the authority file they name are
those servers' before a block runs. A python block must run without error and,
when a text block follows it, print exactly that text; a pycon block is a
doctest of its own.
"""

from __future__ import annotations

import contextlib
import doctest
import io
import os
from pathlib import Path

import pytest
from doc_pages import LANGUAGES, RUN, SESSION, blocks, pages

import vorn

EXAMPLE_PAGES = [page for page in pages() if any(block.language in (RUN, SESSION) for block in blocks(page))]


@pytest.fixture(scope="module")
def ran() -> dict[str, int]:
    """Examples run, counted, and written beside the built site."""
    counts = {"blocks": 0, "doctest examples": 0}
    yield counts
    out = Path(__file__).resolve().parents[2] / "build" / "docs"
    if out.exists():
        (out / "examples-run.txt").write_text(f"{counts['blocks']} blocks, {counts['doctest examples']} "
                                              "doctest examples in them\n")


def substitutions(request: pytest.FixtureRequest, page: Path) -> dict[str, str]:
    redis = request.getfixturevalue("docs_redis")
    authority = request.getfixturevalue("authority")
    names = {"127.0.0.1:6379": f"127.0.0.1:{redis.port}", '"127.0.0.1", 6379': f'"127.0.0.1", {redis.port}',
             "127.0.0.1:6380": f"127.0.0.1:{redis.tls_port}", "/etc/ssl/redis-ca.pem": str(authority / "ca.pem")}
    if "127.0.0.1:7000" in page.read_text():
        names["127.0.0.1:7000"] = f"127.0.0.1:{request.getfixturevalue('docs_cluster').nodes[0].port}"
    return names


def substituted(text: str, names: dict[str, str]) -> str:
    for written, actual in names.items():
        text = text.replace(written, actual)
    return text


@pytest.mark.parametrize("page", EXAMPLE_PAGES, ids=lambda page: page.stem)
def test_page_examples(page, request, tmp_path, ran):
    names = substitutions(request, page)
    request.getfixturevalue("docs_redis")("FLUSHALL")
    namespace: dict[str, object] = {"__name__": f"docs_{page.stem}"}
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    parser = doctest.DocTestParser()
    folder = os.getcwd()
    os.chdir(tmp_path)
    try:
        for block in blocks(page):
            where = f"{page.name}, line {block.line}"
            if block.language == RUN:
                printed = io.StringIO()
                with contextlib.redirect_stdout(printed):
                    exec(compile(substituted(block.body, names), where, "exec"), namespace)
                if block.output is not None:
                    assert printed.getvalue() == substituted(block.output, names), where
                ran["blocks"] += 1
            elif block.language == SESSION:
                test = parser.get_doctest(substituted(block.body, names), namespace, where, str(page), block.line)
                report = io.StringIO()
                result = runner.run(test, out=report.write, clear_globs=False)
                assert result.failed == 0, report.getvalue()
                ran["blocks"] += 1
                ran["doctest examples"] += result.attempted
    finally:
        os.chdir(folder)
        for value in namespace.values():  # the page's clients, closed before the next page runs
            if isinstance(value, (vorn.Client, vorn.ClusterClient)):
                value.close()


def test_every_block_is_of_a_known_kind():
    """A block in another language would be neither run nor checked."""
    unknown = [(page.name, block.line, block.language) for page in pages() for block in blocks(page)
               if block.language not in LANGUAGES]
    assert unknown == []
