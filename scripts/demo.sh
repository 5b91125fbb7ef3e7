#!/usr/bin/env bash
# Installs talvery, writes the sample bundle and runs the demo over it.
source "$(dirname "$0")/_venv.sh" test
cd "$root"
bundle=${TALVERY_BUNDLE:-$root/sample_bundle}
"$py" tools/make_sample_bundle.py "$bundle"
"$py" tools/demo.py "$bundle"
