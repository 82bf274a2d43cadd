#!/usr/bin/env bash
# Starts the service on 127.0.0.1 in demo mode: the sample data in an SQLite file
# (qen-data/qen.sqlite3, kept across restarts; QEN_DATA_DIR for another folder) and a
# scripted authorization service with the demo keys. Prints example curl calls.
#   PORT=9090 bash scripts/demo.sh     # another port (default 8080)
#   bash scripts/demo.sh --reset       # start over with the sample data
#   bash scripts/demo.sh --workers 2 --acl-cache-seconds 30 --debug-traces
# .venv-demo is (re)installed from this checkout only when the checkout changed
# since its last install (the index of tracked files and their uncommitted changes),
# so a second start answers within seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

PORT="${PORT:-8080}"
STAMP=.venv-demo/checkout-stamp
stamp="$( { git ls-files -s; git diff HEAD; } 2>/dev/null | sha256sum | cut -d' ' -f1)"
if [ ! -x .venv-demo/bin/qen-service ] || [ "$(cat "$STAMP" 2>/dev/null)" != "$stamp" ]; then
  echo "installing the checkout into .venv-demo ..."
  python3 -m venv .venv-demo
  .venv-demo/bin/python -m pip install -q --disable-pip-version-check ./engine . ./service
  echo "$stamp" > "$STAMP"
fi
exec .venv-demo/bin/qen-service --host 127.0.0.1 --port "$PORT" "$@"
