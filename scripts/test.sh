#!/usr/bin/env bash
# Sets everything up, builds the engine, the module and the C++ tests, and runs
# every test: C++ through ctest, Python through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
VENV="${VENV:-.venv}"
case "$VENV" in /*) ;; *) VENV="$PWD/$VENV" ;; esac
BUILD="${BUILD:-build/dev}"
export PATH="$VENV/bin:$PATH"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$VENV/bin/python" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
(cd "$BUILD" && ctest -j"$(nproc)" --output-on-failure 2>&1 | tail -n 3)
PYTHONPATH="$PWD/$BUILD" "$VENV/bin/python" -m pytest -q tests/python "$@" 2>&1 | tail -n 15
exit "${PIPESTATUS[0]}"
