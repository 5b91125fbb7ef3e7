#!/usr/bin/env bash
# Installs talvery with its test dependencies and runs every test.
TALVERY_PIP_ARGS="--config-settings=cmake.define.TALVERY_TEST_MODULES=ON"
source "$(dirname "$0")/_venv.sh" test
cd "$root"
"$py" -m pytest -q "$@"
