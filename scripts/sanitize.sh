#!/usr/bin/env bash
# Memory and undefined-behaviour check: builds the package and the test modules
# with AddressSanitizer and UndefinedBehaviorSanitizer (RelWithDebInfo at -O1, no
# LTO, not stripped) into build/sanitize (or $QM_SANITIZE_BUILD), then runs pytest
# on the given selection (absolute paths, as with dev-test.sh) with the sanitizer
# runtimes preloaded into the interpreter. Reports go to files in <build>/reports,
# not to the test output; the run fails when a report's stack holds project code.
# Reports from other libraries are listed but do not fail it.
#
#   scripts/sanitize.sh $PWD/tests/python/interop $PWD/tests/python/cache -q
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QM_SANITIZE_BUILD:-$ROOT/build/sanitize}
REPORTS=$BUILD/reports
mkdir -p "$BUILD"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"

SAN="-fsanitize=address,undefined,float-cast-overflow -fsanitize-recover=address -fno-omit-frame-pointer"
cat >"$BUILD/sanitize.cmake" <<EOF
set(CMAKE_CXX_FLAGS "$SAN" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS "$SAN" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS "$SAN" CACHE STRING "" FORCE)
set(CMAKE_MODULE_LINKER_FLAGS "$SAN" CACHE STRING "" FORCE)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF CACHE BOOL "" FORCE)
EOF

CXX=${CXX:-g++}
PRELOAD="$("$CXX" -print-file-name=libasan.so):$("$CXX" -print-file-name=libubsan.so)"
# Python's own allocations are not all freed at exit: leaks are not checked. Each
# module carries its own copy of the toolkit, loaded privately: not an ODR clash.
ASAN="detect_leaks=0:halt_on_error=0:detect_odr_violation=0:log_path=$REPORTS/asan"
UBSAN="print_stacktrace=1:halt_on_error=0:log_path=$REPORTS/ubsan"

start=$SECONDS
# tests/sanitize holds the interpreters' start-up hook: programs other than Python that the
# tests start (servers, browsers) run without the runtimes. Everything is several times
# slower: tests that wait for a condition wait four times as long.
PYTHONPATH="$ROOT/tests/sanitize${PYTHONPATH:+:$PYTHONPATH}" QM_DEV_BUILD="$BUILD" QM_BUILD_TYPE=RelWithDebInfo \
  QM_CMAKE_ARGS="-C $BUILD/sanitize.cmake" \
  QM_TEST_ENV="LD_PRELOAD=$PRELOAD PYTHONMALLOC=malloc ASAN_OPTIONS=$ASAN UBSAN_OPTIONS=$UBSAN QM_TEST_TIME_SCALE=4" \
  scripts/dev-test.sh "$@"
status=$?

# One report per "ERROR:"/"WARNING:" banner (ASan) or "runtime error:" line (UBSan);
# a report is ours when a frame or its location is in the project's sources or modules.
OURS='(^|[ /(])(quillmere|interop|corelib|native|tests/testmods)/[^ ]*\.(cpp|hpp|h):[0-9]+|/quillmere/[^ ]*\.so|(interop_probe|interop_broken|netguard_probe)[^ ]*\.so'
ours=0 others=0
for f in "$REPORTS"/*; do
  [ -e "$f" ] || continue
  counts=$(awk -v ours="$OURS" '
    function done() { if (n) { if (hit) o++; else t++ } n = 0; hit = 0 }
    /==[0-9]+==(ERROR|WARNING): |runtime error: / { done(); n = 1 }
    { if ($0 ~ ours) hit = 1 }
    END { done(); print o + 0, t + 0 }' "$f")
  read -r o t <<<"$counts"
  if [ "$o" -gt 0 ]; then
    echo "---- $f"
    cat "$f"
  fi
  ours=$((ours + o)) others=$((others + t))
done
echo "sanitize: $ours report(s) in project code, $others elsewhere, pytest status $status, $((SECONDS - start))s (reports: $REPORTS)"
[ "$ours" -eq 0 ] || exit 1
exit "$status"
