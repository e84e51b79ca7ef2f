#!/usr/bin/env bash
# The native tests and the Python suite (on CPython) against an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Any report fails the run.
#
# The module and the native tests come from one build in build/asan; the module is put ahead of
# the installed one on PYTHONPATH.
# The interpreter itself is not instrumented, so the ASan runtime is preloaded (with libstdc++,
# whose __cxa_throw ASan must find when it starts); leaks are checked in the native tests only,
# since the interpreter keeps memory until it exits.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

status=0
run() {  # run LABEL COMMAND...: runs a step, remembers a failure, goes on
    echo "== $1"
    shift
    "$@" || { status=1; echo "== FAILED: $*"; }
}

# Reports go to files (pytest would swallow the standard error of a process that aborts); any
# file there fails the run.
logs=$PWD/build/sanitizer-reports
rm -rf "$logs" && mkdir -p "$logs"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan
asan_log=log_path=$logs/asan
# One build for both: the core and the reducer are compiled once, for the native tests and for
# the module alike.
python=$PWD/.venv-cpython/bin/python
build() {
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_SANITIZE=ON \
        -DVK_BUILD_MODULE=ON -DVK_BUILD_TESTS=ON -DPython_EXECUTABLE="$python" >/dev/null &&
        cmake --build build/asan -j"$(nproc)" >/dev/null
}

native_tests() {
    ASAN_OPTIONS=detect_leaks=1:$asan_log build/asan/vk_native_tests --gtest_brief=1
}

python_tests() (  # a subshell: the settings below are for the interpreter alone
    local preload
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    # allocator_may_return_null: malloc's failures reach the code as they would without ASan.
    # The one test that needs a failing operator new is left out (ASan aborts there instead).
    export LD_PRELOAD=$preload PYTHONPATH=$PWD/build/asan VK_SANITIZED=1 \
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:$asan_log
    "$python" -c "import vornish_ketrel as vk; assert '/build/asan/' in vk.__file__" &&
        "$python" -m pytest -q -p no:cacheprovider tests/python \
            --deselect tests/python/test_selection.py::test_huge_pool_below_the_limit_raises_memory_error
)

no_reports() {
    local reports=("$logs"/*)
    [ -e "${reports[0]}" ] || return 0
    cat "${reports[@]}"
    return 1
}

run "ASan + UBSan build" build
[ $status -eq 0 ] || exit 1
run "native tests (ASan + UBSan)" native_tests
run "Python tests on CPython (ASan + UBSan)" python_tests
run "no sanitizer reports" no_reports
exit $status
