#!/usr/bin/env bash
# Another interpreter that the tests cover: `scripts/setup-python.sh 3.12`
# makes the virtual environment .venv312 with Python 3.12 (Debian's or
# pyenv's), installs its test and build packages and builds the project into
# it. Run after scripts/setup.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

version=${1:?usage: scripts/setup-python.sh VERSION (e.g. 3.12)}
venv=".venv${version/./}"
make_venv "$venv" "$version"
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
install_project "$venv"
