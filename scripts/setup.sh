#!/usr/bin/env bash
# Sets up everything quillmere needs, from nothing, and builds the package into .venv.
# Idempotent: what is already present and pinned is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

die() { echo "setup: $*" >&2; exit 1; }

# 1. Debian packages that building and testing need (the ones the modules themselves call are
#    installed by `quillmere provision`, step 5).
mapfile -t APT_PKGS < <(grep -v '^\s*#' scripts/apt-packages.txt | awk 'NF{print $1}')
missing=()
for p in "${APT_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  command -v apt-get >/dev/null || die "apt-get not found; missing Debian packages: ${missing[*]}"
  echo "setup: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null || die "apt-get update failed"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    || die "apt-get install failed for: ${missing[*]}"
fi

# 2. The project's virtual environment on the machine's CPython 3.11.
PY=${QM_PYTHON:-python3.11}
command -v "$PY" >/dev/null || PY=python3
"$PY" -c 'import sys; assert sys.version_info[:2] == (3, 11), sys.version' 2>/dev/null \
  || die "CPython 3.11 is required (found: $("$PY" --version 2>&1))"
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv || die "could not create .venv"
fi
VPY=$ROOT/.venv/bin/python

# 3. Python dependencies, every version pinned (constraints cover the transitive set).
#    llama-cpp-python is built from source: GGML_NATIVE off (a build tuned to the build
#    machine's CPU crashed on the first completion); pip's cache keeps the built wheel.
CONSTRAINTS=()
[ -f requirements/constraints.txt ] && CONSTRAINTS=(-c requirements/constraints.txt)
CMAKE_ARGS="${CMAKE_ARGS:+$CMAKE_ARGS }-DGGML_NATIVE=OFF" \
"$VPY" -m pip install -q --disable-pip-version-check "${CONSTRAINTS[@]}" \
  -r requirements/build.txt -r requirements/runtime.txt -r requirements/test.txt \
  || die "pip install of the pinned requirements failed"

# 4. Build and install the package (incremental: the CMake tree lives in build/).
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$VPY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . \
  || die "building the package failed"

# 5. What pip cannot install, by the command every environment uses (README, "Use it from
#    your own application"): Debian packages, offline models, requests-html (idempotent).
.venv/bin/quillmere provision || die "quillmere provision failed"
echo "setup: done"
