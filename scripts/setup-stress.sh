#!/usr/bin/env bash
# What the reliability stress needs beyond the test set-up: clang with its
# sanitizer and libFuzzer runtimes (Debian's clang and libclang-rt-dev) and
# the pinned Python packages of requirements-stress.txt. Installs only what is
# missing; run after scripts/setup.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

packages=(clang libclang-rt-dev)
install_debian_packages "${packages[@]}"

.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-stress.txt
