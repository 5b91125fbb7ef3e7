#!/usr/bin/env bash
# Installs talvery with its test extra and the test-only module, and runs
# every test (arguments go to pytest).
source "$(dirname "$0")/_venv.sh" test
cd "$root"
say "running the tests"
"$py" -m pytest -q "$@"
