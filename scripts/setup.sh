#!/usr/bin/env bash
# Prepares a machine to build and test the module, installing only what is
# missing: Debian packages, the native libraries (built locally where the
# machine's own are too old), the virtual environment .venv with Python 3.13
# and the Python packages, and finally the module itself, built into .venv.
# Safe to run again: a second run finds everything and only rebuilds the module.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

# Testing and unstable have no VERSION_ID: they are newer than 13.
debian_major=$(. /etc/os-release && echo "${VERSION_ID:-99}")
debian_major=${debian_major%%.*}
packages=(g++ make pkg-config git redis-server redis-tools libgtest-dev libssl-dev openssl)
if [ "$debian_major" -ge 13 ]; then
    packages+=(python3.13-dev python3.13-venv libhiredis-dev libfmt-dev libspdlog-dev)
else
    # Debian 12's hiredis, fmt and spdlog are too old: scripts/build-deps.sh
    # builds them from Debian 13's sources, which needs dpkg-source and the
    # archive keyring.
    packages+=(dpkg-dev debian-archive-keyring xz-utils)
fi

# Lua 5.1, the version Redis runs scripts in, for the embedded engine.
packages+=(liblua5.1-0-dev)

install_debian_packages "${packages[@]}"

make_venv .venv 3.13
venv_python="$root/.venv/bin/python"
# Pinned versions: pip finds them installed and fetches nothing on a second run.
"$venv_python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt

if [ "$debian_major" -lt 13 ]; then
    CMAKE="$root/.venv/bin/cmake" PATH="$root/.venv/bin:$PATH" scripts/build-deps.sh
fi

# The CMake build finds the libraries in .deps/prefix by itself (and would
# run scripts/build-deps.sh itself if they were missing).
install_project .venv
