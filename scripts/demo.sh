#!/usr/bin/env bash
# Installs talvery, writes the sample bundle and runs the demo over it.
source "$(dirname "$0")/_venv.sh" run
cd "$root"
bundle=${TALVERY_BUNDLE:-$root/sample_bundle}
# the bundle is written again only when its writer changed
writer=$("$py" scripts/_project.py digest tools/make_sample_bundle.py tools/bundle_writer.py)
if [ "$(cat "$bundle/.writer-digest" 2>/dev/null || true)" = "$writer" ]; then
  say "the sample bundle $bundle is up to date"
else
  say "writing the sample bundle $bundle"
  "$py" tools/make_sample_bundle.py "$bundle" | sed 's/^/    /'
  echo "$writer" >"$bundle/.writer-digest"
fi
say "running the demo"
"$py" tools/demo.py "$bundle"
