#!/usr/bin/env bash
# Builds the sdist and, from it, a wheel for each of CPython 3.12 and 3.13;
# repairs each wheel with auditwheel to the most compatible manylinux tag that
# it qualifies for (built here: the C and C++ runtime versions of this
# machine decide it); then installs each wheel into a new virtual environment
# and runs the Python tests against it, from a copy of the tests, with the
# source tree and the locally built libraries hidden. Results in dist/.
#
#   scripts/wheels.sh            build, repair and test
#   scripts/wheels.sh --no-test  build and repair only
#
# Needs what `pip install .` needs (see the README), Python 3.12 and 3.13
# (Debian's or pyenv's) and redis-server for the tests.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

run_tests=yes
case "${1:-}" in
    "") ;;
    --no-test) run_tests=no ;;
    *) echo "usage: scripts/wheels.sh [--no-test]" >&2; exit 2 ;;
esac
versions=(3.12 3.13)
# One prefix for every build of the libraries the system lacks: the sdist is
# unpacked afresh for each wheel, and would otherwise build them each time.
export VORN_DEPS_DIR="$root/.deps"
work="$root/build/wheels"
rm -rf "$work" dist
mkdir -p "$work/raw" dist
timings=()
step() {  # step NAME COMMAND...: runs COMMAND and records how long it took.
    local name=$1 started=$SECONDS
    shift
    echo "== $name"
    "$@"
    timings+=("$(printf '%-44s %4d s' "$name" $((SECONDS - started)))")
}

make_venv .venv-wheels 3.13
.venv-wheels/bin/python -m pip install -q --disable-pip-version-check -r requirements-wheels.txt
tools="$root/.venv-wheels/bin"

step "sdist" "$tools/python" -m build --sdist --outdir dist . >"$work/sdist.log"
sdist=$(ls dist/*.tar.gz)
for version in "${versions[@]}"; do
    python=$(find_python "$version")
    step "wheel for $version (from the sdist)" \
        "$python" -m pip wheel -q --disable-pip-version-check --no-deps -w "$work/raw" "$sdist"
done
for wheel in "$work"/raw/*.whl; do
    step "auditwheel repair $(basename "$wheel")" "$tools/auditwheel" repair -w dist "$wheel" >"$work/repair.log" 2>&1
done

echo
for wheel in dist/*.whl; do
    "$tools/auditwheel" show "$wheel" | sed -n '2,3p' | tr -s ' \n' ' '
    echo
    # What the module loads at run time: the C and C++ runtimes, nothing built here.
    unzip -q -o "$wheel" '_vorn_core*.so' -d "$work/show"
    ldd "$work"/show/_vorn_core*.so | sed 's/^/    /'
    rm -rf "$work/show"
done

if [ "$run_tests" = yes ]; then
    # The tests run in a mount namespace where the source tree and the
    # libraries' prefix are empty folders: whatever the module needs must
    # come from the wheel.
    tests_dir=$(mktemp -d /tmp/vorn-wheel-tests.XXXXXX)
    hide="mount -t tmpfs tmpfs '$root' && mount -t tmpfs tmpfs '$VORN_DEPS_DIR'"
    namespace=(unshare --mount --propagation private)
    if ! unshare --mount true 2>/dev/null; then
        echo "cannot make a mount namespace: the tests run with the source tree visible" >&2
        hide=true
        namespace=()
    fi
    for version in "${versions[@]}"; do
        tag="cp${version/./}"
        wheel=$(ls "$root"/dist/*-"$tag"-"$tag"-*.whl)
        env_dir="$tests_dir/$version"
        mkdir -p "$env_dir"
        "$(find_python "$version")" -m venv "$env_dir/venv"
        cp -r tests examples "$env_dir/"
        cp pyproject.toml "$env_dir/"  # pytest's settings
        "$env_dir/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel" -r requirements-test.txt
        step "clean-venv tests, $version ($(basename "$wheel"))" "${namespace[@]}" bash -c "
            set -euo pipefail
            $hide
            cd '$env_dir'
            venv/bin/python -c 'import _vorn_core, sys; assert _vorn_core.__file__.startswith(sys.prefix); print(\"module:\", _vorn_core.__file__)'
            venv/bin/python -m pytest -q -p no:cacheprovider tests/python >pytest.log 2>&1 || { tail -n 40 pytest.log; exit 1; }
            tail -n 1 pytest.log"
    done
    rm -rf "$tests_dir"
fi

echo
echo "Times:"
printf '  %s\n' "${timings[@]}"
echo "dist/:"
ls -l dist | sed 's/^/  /'
