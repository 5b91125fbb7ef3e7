#!/usr/bin/env bash
# Installs talvery with its test dependencies and runs every test.
source "$(dirname "$0")/_venv.sh" test
cd "$root"
"$py" -m pytest -q "$@"
