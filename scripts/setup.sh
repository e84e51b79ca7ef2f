#!/usr/bin/env bash
# Installs every system package the project needs and creates the two test venvs
# (.venv-pypy and .venv-cpython). Idempotent: a second run only checks.
#
#   bash scripts/setup.sh [--system]    --system: the system packages only
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# debootstrap and ccache: the portable wheels' build root and clean roots (scripts/wheels.sh).
packages=(pypy3 pypy3-dev pypy3-venv libopenblas-serial-dev libgtest-dev clang-format
          cmake ninja-build g++ gfortran pkg-config python3-dev python3-venv debootstrap ccache)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "${1:-}" = --system ] && exit 0

cpython=${CPYTHON:-python3}
make_venv() {  # make_venv DIR INTERPRETER
    local dir=$1 interp=$2
    if [ ! -x "$dir/bin/python" ]; then
        echo "setup: creating $dir with $interp"
        "$interp" -m venv "$dir"
    fi
    if [ ! -f "$dir/.deps-ok" ] || [ requirements-test.txt -nt "$dir/.deps-ok" ]; then
        # The machine's pip configuration names optional local indexes; silence their warnings.
        "$dir/bin/python" -m pip install -q -r requirements-test.txt 2> >(grep -v "^WARNING: Location" >&2)
        touch "$dir/.deps-ok"
    fi
}
make_venv .venv-pypy pypy3
make_venv .venv-cpython "$cpython"
echo "setup: ready"
