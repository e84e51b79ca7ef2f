#!/usr/bin/env bash
# Packaging check: for PyPy and for CPython, build a wheel from this tree, install only that
# wheel in a fresh venv, and run tests/packaging/check_installed.py there.
#
#   bash scripts/check-packaging.sh          as a user meets it: the fresh venv builds the wheel
#                                            with pip's build isolation (scikit-build-core from
#                                            the package index), a full build per interpreter
#                                            in a build directory of its own
#   bash scripts/check-packaging.sh --quick  the wheel is built by the test venvs
#                                            (.venv-pypy, .venv-cpython) without isolation, which
#                                            reuses their builds; scripts/test.sh runs this
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
quick=false
[ "${1:-}" = --quick ] && quick=true
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quiet_pip() { "$@" 2> >(grep -v "^WARNING: Location" >&2); }

for name in pypy cpython; do
    start=$SECONDS
    test_python=$root/.venv-$name/bin/python
    interpreter=$(readlink -f "$test_python")  # the interpreter behind the test venv
    venv=$work/$name/venv
    if $quick; then
        # A venv without pip of its own (seconds faster); the test venv's pip installs into it.
        "$interpreter" -m venv --without-pip "$venv"
        quiet_pip "$test_python" -m pip wheel -q --no-deps --no-build-isolation -w "$work/$name" "$root"
        pip=("$test_python" -m pip --python "$venv/bin/python")
    else
        "$interpreter" -m venv "$venv"
        # A build directory of its own, as in a fresh clone; the tree's build/ stays untouched.
        quiet_pip "$venv/bin/python" -m pip wheel -q --no-deps -w "$work/$name" \
            --config-settings=build-dir="$work/$name/build" "$root"
        pip=("$venv/bin/python" -m pip)
    fi
    wheel=$(ls "$work/$name"/vornish_ketrel-*.whl)
    quiet_pip "${pip[@]}" install -q --no-index "$wheel"
    (cd "$work" && "$venv/bin/python" "$root/tests/packaging/check_installed.py")
    echo "packaging: $(basename "$wheel") installed in a fresh $name venv ($((SECONDS - start)) s)"
done
