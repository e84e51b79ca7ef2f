#!/usr/bin/env bash
# The source build as a user meets it: for PyPy and for CPython, a fresh venv builds a wheel
# from this tree with pip's build isolation (scikit-build-core from the package index, a full
# build per interpreter in a build directory of its own), installs only that wheel and runs
# tests/packaging/check_installed.py. (The portable wheels have scripts/wheels.sh --check.)
#
#   bash scripts/check-packaging.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quiet_pip() { "$@" 2> >(grep -v "^WARNING: Location" >&2); }

for name in pypy cpython; do
    start=$SECONDS
    test_python=$root/.venv-$name/bin/python
    interpreter=$(readlink -f "$test_python")  # the interpreter behind the test venv
    venv=$work/$name/venv
    "$interpreter" -m venv "$venv"
    # A build directory of its own, as in a fresh clone; the tree's build/ stays untouched.
    quiet_pip "$venv/bin/python" -m pip wheel -q --no-deps -w "$work/$name" \
        --config-settings=build-dir="$work/$name/build" "$root"
    wheel=$(ls "$work/$name"/vornish_ketrel-*.whl)
    quiet_pip "$venv/bin/python" -m pip install -q --no-index "$wheel"
    (cd "$work" && "$venv/bin/python" "$root/tests/packaging/check_installed.py")
    echo "packaging: $(basename "$wheel") installed in a fresh $name venv ($((SECONDS - start)) s)"
done
