# Shared by the set-up scripts; sourced, not run.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are missing, with one apt-get update first.
install_debian_packages() {
    local package missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "installing Debian packages: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
}

# Prints the path of a CPython VERSION (e.g. 3.13): Debian's, else one under pyenv.
find_python() {
    local version=$1 pyenv_root candidate
    if [ -x "/usr/bin/python$version" ]; then
        echo "/usr/bin/python$version"
        return
    fi
    pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    for candidate in "$pyenv_root"/versions/"$version"*/bin/python"$version"; do
        [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
    echo "Python $version not found (neither Debian's python$version nor one under pyenv)" >&2
    return 1
}

# Makes the virtual environment DIR with Python VERSION, unless it has one.
make_venv() {
    local dir=$1 version=$2 python
    if [ -x "$dir/bin/python" ] && "$dir/bin/python" -c \
        "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))"; then
        return
    fi
    python=$(find_python "$version")
    rm -rf "$dir"
    "$python" -m venv "$dir"
}

# Builds and installs the project into the virtual environment DIR; the build
# folder (build/<wheel tag>) is kept, so a rebuild only compiles what changed.
install_project() {
    local dir=$1
    PATH="$dir/bin:$PATH" "$dir/bin/python" -m pip install -q --disable-pip-version-check \
        --no-build-isolation --no-deps .
}
