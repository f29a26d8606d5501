#!/usr/bin/env bash
# The second interpreter that the tests cover: the virtual environment
# .venv312 with Python 3.12 (Debian's or pyenv's), its test and build packages,
# and the project built into it. Run after scripts/setup.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

make_venv .venv312 3.12
.venv312/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
install_project .venv312
