#!/usr/bin/env bash
# Sets everything up, then runs every test: the native tests (again with the kernels of other
# processor kinds forced), the Python suite on PyPy and on CPython against the module that
# `pip install .` builds for each (the computations' tests again with other kernels forced),
# the type stubs (mypy), the portable wheels for PyPy, CPython 3.11 and 3.9 installed alone in
# clean Debian 12 and 11 roots, and the native tests and the CPython suite again against an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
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

# The kernels of processors this machine may not be: the native tests once more with the
# module's own kernels forced to AVX2 and to the x86-64 baseline, each beside an older BLAS
# kernel; then the Python tests of the computations that use BLAS, with those BLAS kernels.
other_kernels_native() {
    VK_SIMD=avx2 OPENBLAS_CORETYPE=Haswell build/native/vk_native_tests --gtest_brief=1 &&
        VK_SIMD=generic OPENBLAS_CORETYPE=Prescott build/native/vk_native_tests --gtest_brief=1
}

other_kernels_python() {
    local tests=(tests/python/test_similarity.py tests/python/test_typicality.py
                 tests/python/test_two_dim_embedding.py tests/python/test_selection.py)
    VK_SIMD=avx2 OPENBLAS_CORETYPE=Haswell \
        .venv-cpython/bin/python -m pytest -q -p no:cacheprovider "${tests[@]}" &&
        VK_SIMD=generic OPENBLAS_CORETYPE=Prescott \
            .venv-cpython/bin/python -m pytest -q -p no:cacheprovider "${tests[@]}"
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
run "native tests on other kernels (AVX2 + Haswell BLAS, generic + Prescott BLAS)" other_kernels_native
run "CPython computations on other kernels (AVX2 + Haswell BLAS, generic + Prescott BLAS)" \
    other_kernels_python
run "types on CPython (mypy, stubtest)" type_checks
run "user guide examples on CPython" guide_examples
run "portable wheels (PyPy 3.9, CPython 3.11, 3.9), each alone in a clean Debian root" \
    bash scripts/wheels.sh --check pp39 cp311 cp39
run "native tests and the CPython suite under ASan + UBSan" bash scripts/test-sanitizers.sh
exit $status
