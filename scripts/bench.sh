#!/usr/bin/env bash
# Regenerates docs/benchmarks.md and its figures from one run of every benchmark.
#
#   bash scripts/bench.sh [--quick] [--skip-large] [--command "make bench"]
#
# Sets up the system packages and the test venvs (scripts/setup.sh) and the benchmark venv
# (.venv-bench, requirements-bench.txt), installs the module into the three venvs, builds the
# native benchmark programs, then runs bench/report.py, which runs the benchmarks one after the
# other and writes the document. --quick runs small sizes in minutes and writes
# build/bench-report/benchmarks.md instead; --skip-large leaves out the 1,000,000-row reducer run
# and the time and memory series up to a million rows (about an hour here). Builds use at most two jobs: the benchmarks share the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

report_args=()
command="bash scripts/bench.sh $*"
while [ $# -gt 0 ]; do
    case $1 in
        --quick | --skip-large) report_args+=("$1") ;;
        --command) command=$2; shift ;;
        *) echo "usage: $0 [--quick] [--skip-large] [--command CMD]" >&2; exit 2 ;;
    esac
    shift
done
export CMAKE_BUILD_PARALLEL_LEVEL=2

bash scripts/setup.sh

quiet_pip() {  # quiet_pip VENV ARGS...: the machine's pip configuration names optional indexes
    local venv=$1
    shift
    "$venv/bin/python" -m pip install -q "$@" 2> >(grep -v "^WARNING: Location" >&2)
}

venv=.venv-bench
if [ ! -x "$venv/bin/python" ]; then
    echo "bench: creating $venv"
    "${CPYTHON:-python3}" -m venv "$venv"
fi
if [ ! -f "$venv/.bench-deps-ok" ] || [ requirements-bench.txt -nt "$venv/.bench-deps-ok" ]; then
    echo "bench: installing requirements-bench.txt into $venv"
    quiet_pip "$venv" -r requirements-bench.txt
    touch "$venv/.bench-deps-ok"
fi
for target in .venv-bench .venv-cpython .venv-pypy; do
    echo "bench: installing the module into $target"
    quiet_pip "$target" --no-build-isolation .
done

echo "bench: building the native benchmarks in build/bench"
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_MODULE=OFF -DVK_BUILD_BENCH=ON \
    >/dev/null
cmake --build build/bench -j2 --target vk_bench_selection vk_bench_native vk_bench_reducer \
    vk_bench_gradient \
    >/dev/null

exec "$venv/bin/python" bench/report.py "${report_args[@]}" --command "$command"
