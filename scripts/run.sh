#!/usr/bin/env bash
# Sets everything up, installs the module with pip and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
VENV="${VENV:-.venv}"
"$VENV/bin/python" -m pip install -q --disable-pip-version-check .
"$VENV/bin/python" examples/analyse_position.py "$@"
