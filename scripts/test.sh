#!/usr/bin/env bash
# Sets everything up, then runs every test: the native tests, the Python suite on PyPy and
# on CPython against the module that `pip install .` builds for each, the type stubs (mypy), a
# wheel per interpreter installed in a fresh venv, and the native tests and the CPython suite
# again against an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

status=0
run() {  # run LABEL COMMAND...: runs a step, remembers a failure, goes on; tells its time
    local label=$1 start=$SECONDS
    echo "== $label"
    shift
    "$@" || { status=1; echo "== FAILED: $*"; }
    echo "== $label: $((SECONDS - start)) s"
}

native_tests() {
    cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_MODULE=OFF \
        -DVK_BUILD_TESTS=ON >/dev/null &&
        cmake --build build/native -j"$(nproc)" >/dev/null &&
        build/native/vk_native_tests --gtest_brief=1
}

python_tests() {  # python_tests VENV
    "$1/bin/python" -m pip install -q --no-build-isolation . 2> >(grep -v "^WARNING: Location" >&2) &&
        "$1/bin/python" -m pytest -q -p no:cacheprovider tests/python
}

# The installed stubs against a typed use of the module (mypy), and against the module itself
# (stubtest); then that typed use runs. From tests/typing, so that only the installed stubs count.
type_checks() {
    (cd tests/typing &&
        ../../.venv-cpython/bin/python -m mypy --strict --warn-unused-ignores \
            --cache-dir ../../build/mypy-cache usage.py &&
        ../../.venv-cpython/bin/python -m mypy.stubtest vornish_ketrel &&
        ../../.venv-cpython/bin/python usage.py)
}

# The examples of the user guide, as doctests. Internal failures that they show write a report
# to standard error, which is kept aside and shown only when an example fails.
guide_examples() {
    .venv-cpython/bin/python -m doctest -o NORMALIZE_WHITESPACE docs/user-guide.md \
        2>build/user-guide-stderr.txt || { cat build/user-guide-stderr.txt; return 1; }
    echo "user guide: every example gives the output shown"
}

run "native tests" native_tests
run "Python tests on PyPy" python_tests .venv-pypy
run "Python tests on CPython" python_tests .venv-cpython
run "types on CPython (mypy, stubtest)" type_checks
run "user guide examples on CPython" guide_examples
run "wheels for PyPy and CPython, each in a fresh venv" bash scripts/check-packaging.sh --quick
run "native tests and the CPython suite under ASan + UBSan" bash scripts/test-sanitizers.sh
exit $status
