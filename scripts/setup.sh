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
    # Debian 12's hiredis, fmt and spdlog are too old: they are built from
    # Debian 13's sources, which needs dpkg-source and the archive keyring.
    packages+=(dpkg-dev debian-archive-keyring xz-utils)
fi

install_debian_packages "${packages[@]}"

find_python() {
    if [ -x /usr/bin/python3.13 ]; then
        echo /usr/bin/python3.13
        return
    fi
    local pyenv_root candidate
    pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in "$pyenv_root"/versions/3.13*/bin/python3.13; do
        [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
    echo "Python 3.13 not found (neither Debian's python3.13 nor one under pyenv)" >&2
    exit 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
    rm -rf .venv
    "$(find_python)" -m venv .venv
fi
venv_python="$root/.venv/bin/python"
# Pinned versions: pip finds them installed and fetches nothing on a second run.
"$venv_python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt

if [ "$debian_major" -lt 13 ]; then
    CMAKE="$root/.venv/bin/cmake" PATH="$root/.venv/bin:$PATH" scripts/build-deps.sh
fi

# Build the module into .venv; the build folder is kept, so a rebuild only
# compiles what changed.
PATH="$root/.venv/bin:$PATH" CMAKE_PREFIX_PATH="$root/.deps/prefix${CMAKE_PREFIX_PATH:+:$CMAKE_PREFIX_PATH}" \
    "$venv_python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
