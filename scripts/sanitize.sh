#!/usr/bin/env bash
# Builds every module with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the test suite over that build.
#
#   bash scripts/sanitize.sh [PYTEST-ARGS...]
#
# The build lives in build/sanitize (incremental: a second run recompiles only
# what changed) and is installed into build/sanitize/site, which the tests
# import instead of the sources' own extensions. The interpreter is PYTHON, or
# the checkout's .venv, or python3; it needs the dev dependencies
# (`pip install --group dev`, or `pip install -e .[dev]`-style: see the README).
#
# The interpreter itself is not instrumented: the sanitizer runtime (and the
# C++ runtime) are loaded first through LD_PRELOAD, Python's small-object allocator is turned off
# (PYTHONMALLOC=malloc) so that freed objects are seen as freed, and leak
# checking is off, since the interpreter keeps much of its memory to the end.
# Child interpreters started by the tests inherit all of it. Every report is
# written to build/sanitize/reports/; the script fails when pytest fails or
# when any report was written, and prints the reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${PYTHON:-}" ]; then
  py=$PYTHON
elif [ -x "$root/.venv/bin/python" ]; then
  py=$root/.venv/bin/python
else
  py=python3
fi
cxx=${CXX:-c++}
bdir=$root/build/sanitize
site=$bdir/site
reports=$bdir/reports
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

san="-fsanitize=address,undefined -fno-omit-frame-pointer"
if [ ! -f "$bdir/build.ninja" ]; then
  echo "== configuring the sanitizer build in $bdir"
  cmake -S "$root" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$san" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DTALVERY_TEST_MODULES=ON -DPython_EXECUTABLE="$py" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
echo "== building (ASan + UBSan)"
cmake --build "$bdir"
rm -rf "$site"
cmake --install "$bdir" --prefix "$site" >/dev/null

# The runtime the modules were linked against, loaded before anything else.
if "$cxx" --version | grep -qi clang; then
  runtime=$("$cxx" -print-file-name=libclang_rt.asan-x86_64.so)
else
  runtime=$("$cxx" -print-file-name=libasan.so)
fi
if [ ! -f "$runtime" ]; then
  echo "no AddressSanitizer runtime found for $cxx (looked for $runtime)" >&2
  exit 2
fi
# The interpreter does not link the C++ runtime itself: preloaded beside the
# sanitizer's, it is there when the sanitizer looks for the real __cxa_throw.
cxxrt=$(realpath "$("$cxx" -print-file-name=libstdc++.so)" 2>/dev/null || true)
if [ -f "$cxxrt" ]; then
  runtime="$runtime:$cxxrt"
fi

rm -rf "$reports"
mkdir -p "$reports"
echo "== running the tests under the sanitizers (reports: $reports)"
cd "$root"
status=0
env LD_PRELOAD="$runtime" PYTHONMALLOC=malloc PYTHONPATH="$site" \
  ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan:print_summary=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan:print_summary=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
  "$py" -m pytest -q -p no:cacheprovider "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "== sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "-- $f" >&2
    cat "$f" >&2
  done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "== pytest failed under the sanitizers (exit $status)" >&2
  exit "$status"
fi
echo "== clean: no sanitizer report"
