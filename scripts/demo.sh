#!/usr/bin/env bash
# Sets everything up, installs the module and the demo's own packages (requirements-demo.txt)
# into the CPython venv, and runs the demo. Arguments go to examples/demo.py (e.g. an output path).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
venv=.venv-cpython
if [ ! -f "$venv/.demo-deps-ok" ] || [ requirements-demo.txt -nt "$venv/.demo-deps-ok" ]; then
    echo "demo: installing $(tr '\n' ' ' < requirements-demo.txt)"
    "$venv/bin/python" -m pip install -q -r requirements-demo.txt 2> >(grep -v "^WARNING: Location" >&2)
    touch "$venv/.demo-deps-ok"
fi
"$venv/bin/python" -m pip install -q --no-build-isolation . 2> >(grep -v "^WARNING: Location" >&2)
"$venv/bin/python" examples/demo.py "$@"
