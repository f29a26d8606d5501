#!/usr/bin/env bash
# Builds hiredis 1.2.0, fmt 10.1.1 and spdlog 1.15.2 from Debian 13's source
# packages into .deps/prefix, for machines whose own packages are too old
# (Debian 12). Each library is built once; a later run finds its stamp and
# does nothing. The archive URI comes from this machine's apt configuration.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
prefix="$deps/prefix"
cmake_bin="${CMAKE:-cmake}"

# package name, Debian version, source folder name
packages=(
    "hiredis 1.2.0-6 hiredis-1.2.0"
    "fmtlib 10.1.1+ds1-4 fmtlib-10.1.1+ds1"
    "spdlog 1:1.15.2+ds-2 spdlog-1.15.2+ds"
)

declare -A cmake_options=(
    [hiredis]="-DDISABLE_TESTS=ON -DBUILD_SHARED_LIBS=OFF -DENABLE_SSL=OFF"
    [fmtlib]="-DFMT_TEST=OFF -DFMT_DOC=OFF"
    [spdlog]="-DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF"
)

all_built() {
    local entry name version
    for entry in "${packages[@]}"; do
        read -r name version _ <<<"$entry"
        [ -f "$prefix/.built-$name-${version//:/_}" ] || return 1
    done
}

if all_built; then
    exit 0
fi

# The first URI of the machine's own Debian archive, from either apt format.
archive_uri() {
    local uri=""
    if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
        uri=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/*.sources)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) {print $i; exit}}' /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || { echo "no Debian archive found in the apt configuration" >&2; exit 1; }
    echo "$uri"
}

apt_dir="$deps/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$deps/src" "$prefix"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(archive_uri) trixie main" \
    >"$apt_dir/sources.list"
apt_private=(
    -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
)
apt-get "${apt_private[@]}" -qq update

cd "$deps/src"
for entry in "${packages[@]}"; do
    read -r name version folder <<<"$entry"
    stamp="$prefix/.built-$name-${version//:/_}"
    [ -f "$stamp" ] && continue
    echo "building $name $version into $prefix"
    apt-get "${apt_private[@]}" -qq source --download-only "$name=$version"
    rm -rf "$folder"
    # Unpacking applies Debian's own patches, so the result is Debian 13's library.
    dpkg-source --no-check -x "${name}_${version#*:}.dsc" "$folder" >/dev/null
    # shellcheck disable=SC2086
    "$cmake_bin" -S "$folder" -B "$folder/_build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_PREFIX_PATH="$prefix" ${cmake_options[$name]} >/dev/null
    "$cmake_bin" --build "$folder/_build" >/dev/null
    "$cmake_bin" --install "$folder/_build" >/dev/null
    touch "$stamp"
done
