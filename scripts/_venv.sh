# Sourced by the scripts: a virtual environment of the project's own, with
# talvery built and installed into it from this checkout.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${TALVERY_VENV:-$root/.venv}
if [ ! -x "$venv/bin/python" ]; then
  "${PYTHON:-python3}" -m venv "$venv"
fi
py=$venv/bin/python
"$py" -m pip install -q --disable-pip-version-check -U pip >/dev/null 2>&1 || true
"$py" -m pip install -q --disable-pip-version-check ${TALVERY_PIP_ARGS:-} "$root[$1]"
