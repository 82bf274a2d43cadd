#!/usr/bin/env bash
# Sets up fresh virtual environments from the project's own files and runs
# the tests on every supported interpreter. Used as is by CI.
#  * CPython 3.11, the reference: the whole suite, then the reliability tiers
#    (development mode, AddressSanitizer + UBSan, the debug interpreter).
#  * Every newer CPython minor found through pyenv (newest patch of each):
#    the whole suite in its own venv; on 3.13 and later also development mode.
#  * CPython 3.14 and 3.15 from Debian unstable, in a root kept in a cache
#    folder (scripts/test_unstable.sh): the whole suite on each; on 3.14 also
#    development mode.
# Each tier's time is printed after it, and all of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

TIMES=()
# tier NAME CMD...: runs CMD and records how long it took.
tier() {
  local name="$1" start=$SECONDS
  shift
  "$@"
  TIMES+=("tier $name: $((SECONDS - start)) s")
  echo "${TIMES[-1]}"
}

PYENV_ROOT="${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}"

# "minor path" of the newest patch release of each CPython 3.11+ under pyenv
# (plain version names only: no free-threaded, dev or other implementations).
find_interpreters() {
  local dir
  for dir in "$PYENV_ROOT"/versions/*; do
    local name="${dir##*/}"
    [[ "$name" =~ ^3\.([0-9]+)\.([0-9]+)$ ]] || continue
    ((BASH_REMATCH[1] >= 11)) && [ -x "$dir/bin/python" ] || continue
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} $dir/bin/python"
  done | sort -n -k1,1 -k2,2 | awk '{newest[$1] = $3} END {for (m in newest) print m, newest[m]}' | sort -n
}

declare -A PY=()
while read -r minor path; do PY[$minor]="$path"; done < <(find_interpreters)
# Without pyenv's 3.11, python3 may be it.
if [ -z "${PY[11]:-}" ] && python3 -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null; then
  PY[11]="$(python3 -c 'import sys; print(sys.executable)')"
fi
if [ -z "${PY[11]:-}" ]; then
  echo "test.sh: CPython 3.11, the reference interpreter, was not found" >&2
  echo "  (looked in $PYENV_ROOT/versions/3.11.* and at python3)" >&2
  exit 1
fi
MINORS=($(printf '%s\n' "${!PY[@]}" | sort -n))

echo "Interpreters:"
for minor in "${MINORS[@]}"; do
  version="$("${PY[$minor]}" -c 'import platform; print(platform.python_version())')"
  if [ "$minor" = 11 ]; then
    runs="suite, -X dev, AddressSanitizer, debug interpreter"
  elif ((minor >= 13)); then
    runs="suite, -X dev"
  else
    runs="suite"
  fi
  printf '  %-8s %-50s %s\n' "$version" "${PY[$minor]}" "$runs"
done
printf '  %-8s %-50s %s\n' 3.14 "Debian unstable root" "suite, -X dev" \
  3.15 "Debian unstable root" "suite"

# Fresh venv $1 for interpreter $2 with the stand-in engine, qen_api[test] and the service.
make_venv() {
  "$2" -m venv --clear "$1"
  "$1/bin/python" -m pip install -q --disable-pip-version-check ./engine
  "$1/bin/python" -m pip install -q --disable-pip-version-check '.[test]'
  "$1/bin/python" -m pip install -q --disable-pip-version-check --no-deps ./service
}

# PostgreSQL binaries for the store tests (each test session runs a private
# server in a temporary folder; no system cluster is used).
if ! compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends postgresql >/dev/null
  else
    echo "test.sh: PostgreSQL is not installed; its store tests will be skipped (or fail under CI)" >&2
  fi
fi

# The reference: suite and the reliability tiers, each with its own build
# where it needs one.
suite() {  # suite VENV PYTHON
  make_venv "$1" "$2"
  "$1/bin/python" -m pytest -q -p no:cacheprovider
}
echo "== CPython 3.11: suite"
tier "3.11 suite" suite .venv "${PY[11]}"
tier "3.11 -X dev" env PYTHON="${PY[11]}" VENV=.venv bash scripts/test_devmode.sh
tier "3.11 AddressSanitizer" env PYTHON="${PY[11]}" bash scripts/test_asan.sh
tier "3.11 debug interpreter" bash scripts/test_debug_python.sh

for minor in "${MINORS[@]}"; do
  [ "$minor" = 11 ] && continue
  venv=".venv-3.$minor"
  echo "== CPython 3.$minor: suite"
  tier "3.$minor suite" suite "$venv" "${PY[$minor]}"
  if ((minor >= 13)); then
    tier "3.$minor -X dev" env VENV="$venv" bash scripts/test_devmode.sh
  fi
done

# 3.14 and 3.15 from Debian unstable: the root first (debootstrap and apt on
# a fresh machine, reused after), then each tier on its own clock. The 3.14
# debug-interpreter tier (about 7 minutes) is left to `scripts/test_unstable.sh
# 3.14-dbg`: with it the whole run comes too close to CI's hour.
for unstable in root 3.14 3.14-dev 3.15; do
  tier "Debian unstable $unstable" bash scripts/test_unstable.sh "$unstable"
done

echo "Times:"
printf '  %s\n' "${TIMES[@]}"
