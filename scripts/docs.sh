#!/usr/bin/env bash
# Builds the documentation site into build/docs/html (open its index.html):
# Sphinx with warnings as errors and every reference checked, then Sphinx's
# link check on the site's own links (it has no internet to check others).
# The API pages are read from the module installed in .venv and the algorithm
# chart runs the limiter against a private redis-server, so the set-up runs
# first (--prepared: scripts/setup.sh has just run). The tests of the site
# (tests/docs: its examples run, its pages in a browser) are part of scripts/test.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
prepared=no
for argument in "$@"; do
    case "$argument" in
        --prepared) prepared=yes ;;
        *) echo "usage: scripts/docs.sh [--prepared]" >&2; exit 2 ;;
    esac
done

if [ "$prepared" = no ]; then
    scripts/setup.sh
fi
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
# Chromium opens the built site in the docs' browser test (tests/docs).
install_debian_packages chromium fonts-dejavu-core
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-docs.txt
export PATH="$root/.venv/bin:$PATH"

out=build/docs
sphinx-build -q -W --keep-going -n -b html -d "$out/doctrees" docs "$out/html"
sphinx-build -q -W --keep-going -n -b linkcheck -d "$out/doctrees" docs "$out/linkcheck"
echo "the site: $out/html/index.html"
