#!/usr/bin/env bash
# Runs the suite on CPython 3.14 and 3.15, which this machine's Debian does
# not ship, with Debian unstable's interpreters inside the root that
# scripts/debian_unstable_root.sh makes (or reuses) in a cache folder.
#
#   bash scripts/test_unstable.sh [TIER...]
#
# Tiers (default: all of them, in this order; "root" alone only makes the
# root):
#   3.14      whole suite in a fresh venv
#   3.14-dev  whole suite again under -X dev (same venv)
#   3.14-dbg  unit suite on python3.14-dbg with reference-count checks
#             (scripts/test_debug_python.sh)
#   3.15      whole suite in a fresh venv
#
# A clean copy of this checkout (no venvs, builds or git data) is made in the
# root for every run, so nothing built inside lands in the checkout. The
# PostgreSQL store's tests are skipped there (QEN_TEST_STORES=memory,sqlite):
# they run on 3.11 to 3.13, which reach the same store code.
# Needs root: debootstrap, mount and chroot.
set -euo pipefail
cd "$(dirname "$0")/.."

ALL_TIERS=(3.14 3.14-dev 3.14-dbg 3.15)
# In the root, one folder per checkout, so that two checkouts can be tested
# at once: its copy (src) and its venvs, kept from one tier to the next.
WORK="/var/tmp/qen-$(pwd -P | md5sum | cut -c1-12)"

# ---- inside the root ------------------------------------------------------

# Fresh venv $1 for interpreter $2 with the stand-in engine, qen_api[test] and the service.
make_venv() {
  "$2" -m venv --clear "$1"
  "$1/bin/python" -m pip install -q --disable-pip-version-check ./engine
  "$1/bin/python" -m pip install -q --disable-pip-version-check '.[test]'
  "$1/bin/python" -m pip install -q --disable-pip-version-check --no-deps ./service
}

run_tier() {
  local tier="$1" version="${1%%-*}" venv="$WORK/venv-${1%%-*}"
  echo "== CPython $version (Debian unstable): $tier"
  case "$tier" in
    3.1[0-9])
      make_venv "$venv" "python$version"
      "$venv/bin/python" -m pytest -q -p no:cacheprovider
      ;;
    3.1[0-9]-dev)
      [ -x "$venv/bin/python" ] || make_venv "$venv" "python$version"
      VENV="$venv" bash scripts/test_devmode.sh
      ;;
    3.1[0-9]-dbg)
      DEBUG_PYTHON="$version" bash scripts/test_debug_python.sh
      ;;
    *)
      echo "test_unstable.sh: unknown tier $tier (tiers: ${ALL_TIERS[*]})" >&2
      return 2
      ;;
  esac
}

if [ "${1:-}" = --inside ]; then
  WORK="$2"
  shift 2
  cd "$WORK/src"
  for tier in "$@"; do
    start=$SECONDS
    run_tier "$tier"
    echo "tier $tier (Debian unstable): $((SECONDS - start)) s"
  done
  exit 0
fi

# ---- on this machine ------------------------------------------------------

if [ "$(id -u)" != 0 ]; then
  echo "Debian unstable tiers SKIPPED: debootstrap, mount and chroot need root" >&2
  exit 0
fi
TIERS=("$@")
[ ${#TIERS[@]} -gt 0 ] || TIERS=("${ALL_TIERS[@]}")

ROOT="$(bash scripts/debian_unstable_root.sh)"
[ "${TIERS[*]}" != root ] || exit 0
rm -rf "${ROOT:?}$WORK/src"
mkdir -p "$ROOT$WORK/src"
tar -cf - --exclude=./.git --exclude='./.venv*' --exclude=./build --exclude='__pycache__' \
  --exclude='*.egg-info' --exclude=.pytest_cache --exclude=.hypothesis . | tar -xf - -C "$ROOT$WORK/src"

QEN_TEST_STORES=memory,sqlite bash scripts/debian_unstable_root.sh exec \
  bash "$WORK/src/scripts/test_unstable.sh" --inside "$WORK" "${TIERS[@]}"
