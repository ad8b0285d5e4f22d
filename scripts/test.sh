#!/usr/bin/env bash
# Sets everything up, builds the engine, the module and the C++ tests, and runs
# every test: C++ through ctest, Python through pytest. Passing tests take a
# line or two; a failing one is shown with all it printed.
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

# ctest names every test as it starts and as it passes; only those lines are
# dropped, so failures keep their output and the summary stays.
passed_lines='^ *(Start +[0-9]+: .*|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec)$'
status=0
(cd "$BUILD" && ctest -j"$(nproc)" --output-on-failure 2>&1) | { grep -v -E "$passed_lines" || true; } || status=$?
PYTHONPATH="$PWD/$BUILD" "$VENV/bin/python" -m pytest -q -rfE tests/python "$@" || status=$?
exit "$status"
