#!/usr/bin/env bash
# Sets everything up, installs the module with pip and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
VENV="${VENV:-.venv}"
# pip builds with the tools setup.sh installed rather than in a throw-away
# environment, so the build folder (build/<wheel tag>, see pyproject.toml)
# stays valid from run to run and a later run recompiles only what changed.
"$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$VENV/bin/python" examples/analyse_position.py "$@"
