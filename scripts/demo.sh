#!/usr/bin/env bash
# Sets up .venv-demo from this checkout (the stand-in engine, qen_api and the
# service) and starts the service on 127.0.0.1 with sample data, together with
# its local authorization service. Prints example curl calls.
#   PORT=9090 bash scripts/demo.sh     # another port (default 8080)
#   bash scripts/demo.sh --acl-cache-seconds 30 --auth-timeout 2 --debug-traces
set -euo pipefail
cd "$(dirname "$0")/.."

PORT="${PORT:-8080}"
python3 -m venv .venv-demo
.venv-demo/bin/python -m pip install -q --disable-pip-version-check ./engine . ./service
exec .venv-demo/bin/qen-service --host 127.0.0.1 --port "$PORT" "$@"
