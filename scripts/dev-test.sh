#!/usr/bin/env bash
# Developer loop: builds the package and the test modules with CMake into
# build/dev (or $QM_DEV_BUILD), stages the package there and runs pytest against
# the staged copy. Nothing is installed into .venv, so several work trees can
# share one .venv. Arguments go to pytest. QM_BUILD_TYPE and QM_CMAKE_ARGS change
# the build; QM_TEST_ENV (NAME=value words) is set for pytest alone.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VPY=${QM_VENV_PYTHON:-$ROOT/.venv/bin/python}
[ -x "$VPY" ] || VPY=/work/main/.venv/bin/python
BIN=$(dirname "$VPY")
BUILD=${QM_DEV_BUILD:-$ROOT/build/dev}
STAGE=$BUILD/stage
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$BIN/cmake" -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${QM_BUILD_TYPE:-Release}" -DQM_PACKAGE=ON \
  -DQM_TESTING=ON -DPython_EXECUTABLE="$VPY" -DCMAKE_INSTALL_PREFIX="$STAGE" ${QM_CMAKE_ARGS:-} >/dev/null
"$BIN/cmake" --build "$BUILD"
"$BIN/cmake" --install "$BUILD" >/dev/null
(cd quillmere && find . -name '__init__.py' -print0 | while IFS= read -r -d '' f; do
   mkdir -p "$STAGE/quillmere/$(dirname "$f")"; cp "$f" "$STAGE/quillmere/$f"; done)
"$BIN/ctest" --test-dir "$BUILD" --output-on-failure >/dev/null || "$BIN/ctest" --test-dir "$BUILD" --output-on-failure
cd "$ROOT/tests"
# shellcheck disable=SC2086
env ${QM_TEST_ENV:-} PATH="$BIN:$PATH" PYTHONPATH="$STAGE${PYTHONPATH:+:$PYTHONPATH}" QM_TESTMODS="$BUILD/pkg" \
  "$VPY" -m pytest -c "$ROOT/pyproject.toml" --rootdir "$ROOT" -p no:cacheprovider "$@"
