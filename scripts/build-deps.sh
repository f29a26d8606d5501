#!/usr/bin/env bash
# Builds hiredis 1.2.0 (with hiredis_ssl), fmt 10.1.1 and spdlog 1.15.2 from
# Debian 13's source packages into $VORN_DEPS_DIR/prefix (default
# .deps/prefix), for machines whose own packages are too old (Debian 12).
# scripts/setup.sh runs it, and so does the CMake build (pip install .) when
# it finds no suitable libraries. Each library is built once; a later run
# finds its stamp and does nothing. Needs no root: apt-get runs on private
# lists. The archive URI comes from this machine's apt configuration.
#
# Environment: CMAKE (the cmake to use), CMAKE_GENERATOR and
# CMAKE_MAKE_PROGRAM (default Ninja where there is one), VORN_DEPS_DIR, CC,
# CXX and AR (the compilers and archiver), VORN_DEPS_ALL=1 (OpenSSL from
# Debian 13's sources too, and Lua even where the system has it, all static,
# into the same prefix: the wheel command's libraries must all come from its
# own compiler).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="${VORN_DEPS_DIR:-$root/.deps}"
prefix="$deps/prefix"
cmake_bin="${CMAKE:-cmake}"
generator="${CMAKE_GENERATOR:-}"
if [ -z "$generator" ]; then
    generator="Unix Makefiles"
    command -v ninja >/dev/null && generator=Ninja
fi

# source package, upstream version
packages=(
    "hiredis 1.2.0"
    "fmtlib 10.1.1"
    "spdlog 1.15.2"
)

# OpenSSL first, as hiredis_ssl is built against it.
if [ "${VORN_DEPS_ALL:-0}" = 1 ]; then
    packages=("openssl 3.5" "${packages[@]}")
fi

# hiredis keeps its assertions, as Debian's own package does (its Release
# flags would define NDEBUG): a client that lets a reply nobody asked for
# reach hiredis's callbacks aborts in the tests, not only on Debian 13.
declare -A cmake_options=(
    [hiredis]="-DDISABLE_TESTS=ON -DBUILD_SHARED_LIBS=OFF -DENABLE_SSL=ON -DCMAKE_C_FLAGS_RELEASE=-O2"
    [fmtlib]="-DFMT_TEST=OFF -DFMT_DOC=OFF"
    [spdlog]="-DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF"
)

# The stamp names the build options too, so a prefix built before TLS support
# (or, for hiredis, its assertions) was added is rebuilt.
stamp_of() {
    local options=ssl
    [ "$1" = hiredis ] && options=ssl-asserts
    echo "$prefix/.built-$1-$2-$options"
}

all_built() {
    local entry name version
    for entry in "${packages[@]}"; do
        read -r name version <<<"$entry"
        [ -f "$(stamp_of "$name" "$version")" ] || return 1
    done
    lua_built || return 1
}

# Lua 5.1 for the embedded engine: needed only where the system lacks it.
lua_version=5.1.5
lua_stamp="$prefix/.built-lua5.1-$lua_version"
lua_built() {
    [ -f "$lua_stamp" ] || { [ "${VORN_DEPS_ALL:-0}" != 1 ] && [ -f /usr/include/lua5.1/lua.h ]; }
}

if all_built; then
    exit 0
fi

# What the build needs from the system (scripts/setup.sh installs these).
missing=()
for tool in apt-get dpkg-source xz cc c++; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -f /usr/share/keyrings/debian-archive-keyring.gpg ] || missing+=("debian-archive-keyring")
[ -f /usr/include/openssl/ssl.h ] || missing+=("OpenSSL headers")
if [ "${#missing[@]}" -gt 0 ]; then
    echo "building hiredis, fmt and spdlog needs: ${missing[*]}" >&2
    echo "on Debian: apt-get install g++ dpkg-dev debian-archive-keyring xz-utils libssl-dev" >&2
    exit 1
fi

mkdir -p "$deps"
# One build at a time in a prefix (two pip builds may start together).
exec 9>"$deps/.lock"
flock 9
if all_built; then
    exit 0
fi

# The URI of the machine's own Debian archive: the entry for this release's
# codename (not the security archive), in either apt format.
archive_uri() {
    local codename uri=""
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
        uri=$(awk -v codename="$codename" 'BEGIN { RS = "" }
            $0 ~ "(^|\n)Types:[^\n]*deb" && $0 ~ ("(^|\n)Suites:[^\n]*[ \t]" codename "([ \t]|\n|$)") {
                if (match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/)) {
                    line = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[ \t]*/, "", line); print line; exit
                }
            }' /etc/apt/sources.list.d/*.sources)
    fi
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            awk -v codename="$codename" '$1 == "deb" {
                for (i = 2; i < NF; i++) if ($i ~ /:\/\// && $(i + 1) == codename) { print $i; exit }
            }')
    fi
    [ -n "$uri" ] || { echo "no Debian archive for '$codename' found in the apt configuration" >&2; exit 1; }
    echo "$uri"
}

apt_dir="$deps/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$deps/src" "$prefix"
# Debian 13's sources, and this machine's own release's as a fallback for a
# package whose Debian 13 revision the mirror does not serve yet.
uri=$(archive_uri)
{
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main"
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    if [ -n "$codename" ] && [ "$codename" != trixie ]; then
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $codename main"
    fi
} >"$apt_dir/sources.list"
apt_private=(
    -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
)
apt-get "${apt_private[@]}" -qq update

# download_source NAME: the source package's files, by name. The lists may
# name a revision whose files the mirror has not got (yet, or any more), so
# each listed revision is tried, newest first.
download_source() {
    local revision
    for revision in $(apt-cache "${apt_private[@]}" showsrc "$1" | awk '/^Version:/ {print $2}' | sort -rV); do
        apt-get "${apt_private[@]}" -qq source --download-only "$1=$revision" 2>/dev/null && return 0
        rm -f "$1"_*
    done
    echo "no revision of $1's source package could be downloaded" >&2
    return 1
}

cd "$deps/src"
for entry in "${packages[@]}"; do
    read -r name version <<<"$entry"
    stamp=$(stamp_of "$name" "$version")
    [ -f "$stamp" ] && continue
    echo "building $name $version into $prefix"
    rm -rf "$name"_* "$name-src"
    download_source "$name"
    dsc=$(ls "$name"_*.dsc)
    debian_version=$(awk '/^Version:/ {print $2}' "$dsc")
    upstream=${debian_version#*:}
    upstream=${upstream%-*}
    upstream=${upstream%%+*}
    if [ "$upstream" != "$version" ] && [[ "$upstream" != "$version".* ]]; then
        echo "$name: Debian 13 now has $debian_version, not $version; update scripts/build-deps.sh" >&2
        exit 1
    fi
    # Unpacking applies Debian's own patches, so the result is Debian 13's library.
    dpkg-source --no-check -x "$dsc" "$name-src" >/dev/null
    if [ "$name" = openssl ]; then
        # The libraries only, static, without what a TLS client of Redis
        # never uses (QUIC, DTLS, CMS, OCSP, engines, legacy ciphers...), which
        # halves the build; certificates and settings where Debian and RHEL
        # keep them (/etc/ssl), not under the build's prefix.
        (cd "$name-src" && ./Configure linux-x86_64 no-shared no-tests no-docs no-apps no-legacy \
            no-engine no-comp no-quic no-http no-cmp no-cms no-ts no-ocsp no-ct no-srp no-dtls no-ssl3 \
            no-gost no-idea no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool no-seed no-sm2 no-sm3 \
            no-sm4 no-camellia no-aria no-bf no-cast no-siphash no-ec2m no-dso no-ui-console \
            --prefix="$prefix" --libdir=lib --openssldir=/etc/ssl >/dev/null &&
            make -j"$(nproc)" build_libs >/dev/null && make install_dev >/dev/null)
        touch "$stamp"
        continue
    fi
    # hiredis still declares CMake 3.0 compatibility, which CMake 4 (pip's
    # build environment brings the newest) refuses without a policy floor.
    # shellcheck disable=SC2086
    "$cmake_bin" -S "$name-src" -B "$name-src/_build" -G "$generator" \
        ${CMAKE_MAKE_PROGRAM:+-DCMAKE_MAKE_PROGRAM="$CMAKE_MAKE_PROGRAM"} \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_PREFIX_PATH="$prefix" ${cmake_options[$name]} \
        -DCMAKE_POLICY_VERSION_MINIMUM=3.5 >/dev/null
    "$cmake_bin" --build "$name-src/_build" --parallel "$(nproc)" >/dev/null
    "$cmake_bin" --install "$name-src/_build" >/dev/null
    touch "$stamp"
done

# Lua 5.1 from Debian's lua5.1 sources (Debian's patches applied), as the
# static, position-independent library libvorn_lua5.1.a and its headers in
# include/lua5.1: the interpreter and compiler programs are left out.
if ! lua_built; then
    echo "building lua5.1 $lua_version into $prefix"
    rm -rf lua5.1_* lua5.1-src
    download_source lua5.1
    dsc=$(ls lua5.1_*.dsc)
    upstream=$(awk '/^Version:/ {print $2}' "$dsc")
    upstream=${upstream#*:}
    if [ "${upstream%-*}" != "$lua_version" ]; then
        echo "lua5.1: Debian now has $upstream, not $lua_version; update scripts/build-deps.sh" >&2
        exit 1
    fi
    dpkg-source --no-check -x "$dsc" lua5.1-src >/dev/null
    mkdir -p lua5.1-src/_build "$prefix/include/lua5.1" "$prefix/lib"
    # Debian's luaconf.h includes a header its build writes, naming where C
    # modules live; the embedded engine loads none, so any triplet will do.
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
    echo "#define DEB_HOST_MULTIARCH \"$multiarch\"" >lua5.1-src/src/lua5.1-deb-multiarch.h
    for source in lua5.1-src/src/*.c; do
        case "$(basename "$source")" in lua.c | luac.c | print.c) continue ;; esac
        "${CC:-cc}" -O2 -fPIC -DLUA_USE_POSIX -c "$source" -o "lua5.1-src/_build/$(basename "${source%.c}").o"
    done
    "${AR:-ar}" rcs "$prefix/lib/libvorn_lua5.1.a" lua5.1-src/_build/*.o
    cp lua5.1-src/src/{lua.h,luaconf.h,lualib.h,lauxlib.h,lua5.1-deb-multiarch.h} lua5.1-src/etc/lua.hpp \
        "$prefix/include/lua5.1/"
    touch "$lua_stamp"
fi
