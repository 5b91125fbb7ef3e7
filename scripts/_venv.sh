# Sourced by the scripts: a virtual environment of the project's own, with
# talvery built from this checkout and installed into it.
#   source scripts/_venv.sh run     the package and what it needs
#   source scripts/_venv.sh test    that, the test extra and the test-only module
# Each phase prints a line; a phase whose inputs have not changed since it last
# ran says so and is skipped. The build directory persists, so a changed source
# recompiles only what depends on it.
#   PYTHON             interpreter that makes the environment (python3)
#   TALVERY_VENV       the environment (.venv in the checkout)
#   TALVERY_BUILD_DIR  CMake's build directory (build/<interpreter>-<platform>)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
need=${1:?run or test}
venv=${TALVERY_VENV:-$root/.venv}
py=$venv/bin/python

say() { printf '==> %s\n' "$*"; }

# Runs pip with its output in $log; `filter` picks the lines worth showing.
# On failure the end of the log is shown.
log=$venv/talvery-install.log
pip_logged() {
  local filter=$1
  shift
  if ! "$py" -m pip --disable-pip-version-check "$@" 2>&1 | tee -a "$log" | "$filter"; then
    echo "pip failed; the end of $log:" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}
show_pip() { grep --line-buffered -E '^(Collecting|Successfully installed)' | sed -u 's/^/    /' || true; }
show_build() {
  local step='^\s*(\[[0-9]+/[0-9]+\])'
  sed -u -n -E \
    -e "s#$step Building CXX object .*/cmake_pch\.hxx\.gch\$#    \1 precompiling the shared headers#p;t" \
    -e "s#$step Building CXX object .*\.dir/(src/.*)\.o\$#    \1 compiling \2#p;t" \
    -e "s#$step Linking CXX shared module (.*/)?([^/.]+)\..*\$#    \1 linking the module \3#p;t" \
    -e "s#$step Linking CXX static library (.*/)?lib([^/]+)\.a\$#    \1 linking the library \3#p;t" \
    -e "s#$step Compiling (.*\.po)\$#    \1 compiling src/\2#p;t" \
    -e "s#$step (.*)\$#    \1 \2#p;t" \
    -e 's#^\s*\*\*\* (.*)$#    \1#p;t' \
    -e 's#^Successfully installed (.*)$#    installed \1#p' || true
}

if [ ! -x "$py" ]; then
  base=${PYTHON:-python3}
  say "creating the environment $venv ($("$base" --version 2>&1))"
  "$base" -m venv "$venv"
fi
: >"$log"

# Dependencies: the package's, the test extra's for tests, and the build's own,
# since the build runs in this environment (an isolated build would start from
# nothing each time and rebuild everything).
deps_stamp=$venv/talvery-deps.stamp
deps_key="$("$py" "$root/scripts/_project.py" digest pyproject.toml)"
if grep -qx -e "test $deps_key" -e "$need $deps_key" "$deps_stamp" 2>/dev/null; then
  say "dependencies are installed (pyproject.toml unchanged)"
else
  say "installing dependencies ($need)"
  req_text=$("$py" "$root/scripts/_project.py" requirements build && "$py" "$root/scripts/_project.py" requirements "$need")
  mapfile -t reqs <<<"$req_text"
  pip_logged show_pip install --progress-bar off "${reqs[@]}"
  echo "$need $deps_key" >>"$deps_stamp"
fi

# talvery itself: rebuilt when a source, a build file or the build's options change.
tag=$("$py" -c 'import sys, sysconfig; print("%s%d%d-%s" % (sys.implementation.name, sys.version_info[0], sys.version_info[1], sysconfig.get_platform()))')
build_dir=${TALVERY_BUILD_DIR:-$root/build/$tag}
# TALVERY_PIP_ARGS: more options for pip's install of talvery
read -r -a options <<<"${TALVERY_PIP_ARGS:-}"
# said each time: the build directory's cache keeps the last build's choice
test_modules=OFF
if [ "$need" = test ]; then test_modules=ON; fi
options+=("--config-settings=cmake.define.TALVERY_TEST_MODULES=$test_modules")
build_stamp=$venv/talvery-build.stamp
sources="$("$py" "$root/scripts/_project.py" digest) ${TALVERY_PIP_ARGS:-}"
built=$(cat "$build_stamp" 2>/dev/null || true)
# the tests need the test-only module; a build that has it serves the demo too
if [ "$built" = "$sources ON" ] || [ "$built" = "$sources $test_modules" ]; then
  say "talvery is up to date (no source or build file changed since it was built)"
else
  # a build directory made for another environment names that one's Python
  if [ -f "$build_dir/talvery-venv" ] && [ "$(cat "$build_dir/talvery-venv")" != "$venv" ]; then
    rm -rf "$build_dir"
  fi
  if [ -f "$build_dir/CMakeCache.txt" ]; then
    say "compiling talvery in $build_dir (what changed since the last build)"
  else
    say "compiling talvery in $build_dir (the first build takes a few minutes)"
  fi
  mkdir -p "$build_dir"
  echo "$venv" >"$build_dir/talvery-venv"
  rm -f "$build_stamp"
  pip_logged show_build install -v --no-build-isolation --no-deps \
    "--config-settings=build-dir=$build_dir" ${options[@]+"${options[@]}"} "$root"
  echo "$sources $test_modules" >"$build_stamp"
fi
