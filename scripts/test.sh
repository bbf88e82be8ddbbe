#!/usr/bin/env bash
# Runs every test: the GoogleTest suite of native/ (through CTest) and the pytest
# suite, after building the test-only extension modules. Expects scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VPY=$ROOT/.venv/bin/python
[ -x "$VPY" ] || { echo "test: .venv missing; run scripts/setup.sh first" >&2; exit 1; }

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$ROOT/.venv/bin/cmake" -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQM_PACKAGE=OFF -DQM_TESTING=ON -DPython_EXECUTABLE="$VPY" >/dev/null
"$ROOT/.venv/bin/cmake" --build build/tests
"$ROOT/.venv/bin/ctest" --test-dir build/tests --output-on-failure

# Tests import the installed package, never the source tree.
cd "$ROOT/tests"
QM_TESTMODS="$ROOT/build/tests/pkg" "$VPY" -m pytest -c "$ROOT/pyproject.toml" --rootdir "$ROOT" \
  -p no:cacheprovider "$ROOT/tests/python" "$@"
