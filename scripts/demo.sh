#!/usr/bin/env bash
# Sets everything up, installs the module into the CPython venv and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv-cpython/bin/python -m pip install -q --no-build-isolation . 2> >(grep -v "^WARNING: Location" >&2)
.venv-cpython/bin/python examples/demo.py "$@"
