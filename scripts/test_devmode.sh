#!/usr/bin/env bash
# Runs the whole suite once in the interpreter's development mode (-X dev):
# debug hooks on the memory allocators (buffer overruns, use after free,
# calls without the GIL), fault handler, and every warning shown.
# Uses an environment that scripts/test.sh makes: .venv (CPython 3.11), or
# the one named by VENV (scripts/test.sh runs it on 3.13 too).
set -euo pipefail
cd "$(dirname "$0")/.."

VENV="${VENV:-.venv}"
if [ ! -x "$VENV/bin/python" ]; then
  echo "development-mode tier: run scripts/test.sh first (it makes $VENV)" >&2
  exit 1
fi
echo "development-mode tier on $("$VENV/bin/python" -c 'import platform; print(platform.python_version())')"
"$VENV/bin/python" -X dev -m pytest -q -p no:cacheprovider
