#!/usr/bin/env bash
# A Debian unstable root for the interpreters this machine's Debian does not
# ship (CPython 3.14 and 3.15), kept in a cache folder and reused.
#
#   bash scripts/debian_unstable_root.sh
#       makes the root, or reuses it when its package list is complete
#   bash scripts/debian_unstable_root.sh exec [--bind HOST_DIR:DIR]... CMD...
#       makes or reuses it, then runs CMD inside with chroot: proc, /dev and
#       this machine's pip settings and CA bundle in place, mounted in a
#       mount namespace of its own that goes away with CMD
#
# The root is at $QEN_UNSTABLE_ROOT (default /var/cache/qen/debian-unstable).
# It is complete when $ROOT/.qen-ready holds the package list below; a root
# with another list gets the missing packages, a half-made one is made anew.
# Runs as root (debootstrap, mount and chroot need it).
set -euo pipefail

ROOT="${QEN_UNSTABLE_ROOT:-/var/cache/qen/debian-unstable}"
ROOT="${ROOT%/}"
PACKAGES=(
  python3.14 python3.14-dev python3.14-venv python3.14-dbg
  python3.15 python3.15-dev python3.15-venv
  g++ cmake ca-certificates
)
READY="$ROOT/.qen-ready"
INSIDE_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The suite's Release file may be past its Valid-Until date on a mirror that
# is a frozen copy; its signature is still checked.
APT_OPTS=(-o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false -o Dpkg::Use-Pty=0)

say() { echo "unstable root: $*" >&2; }
die() { say "$*"; exit 1; }

# The Debian mirror this machine's apt uses (deb822 or one-line sources),
# so the root comes from the same registry.
host_mirror() {
  local uri
  uri="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk 'tolower($1) == "uris:" {for (i = 2; i <= NF; i++) print $i}' |
    grep -E '/debian/?$' | head -n1 || true)"
  if [ -z "$uri" ]; then
    uri="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) {print $i; break}}' |
      grep -E '/debian/?$' | head -n1 || true)"
  fi
  echo "${QEN_DEBIAN_MIRROR:-${uri:-http://deb.debian.org/debian}}"
}

# Mount points below the root, deepest first.
mounts_below_root() {
  awk -v root="$ROOT" '$2 == root || index($2, root "/") == 1 {print $2}' /proc/self/mounts | sort -r
}

# Mounts are made only in a mount namespace of our own (unshare, see the
# end): no other process sees them, and they go away with it however it
# ends, so runs side by side in the same root cannot unmount each other's
# and nothing stays mounted.
in_namespace() {  # in_namespace STEP ARGS...: this script's STEP in one
  unshare --mount --propagation private "$BASH" "${BASH_SOURCE[0]}" "$@"
}

mount_in_root() {  # mount_in_root TARGET MOUNT-ARGS...
  local target="$ROOT$1"; shift
  mkdir -p "$target"
  mount "$@" "$target"
}

mount_system() {
  mount_in_root /proc -t proc proc
  mount_in_root /dev --bind /dev
  mount_in_root /dev/pts --bind /dev/pts
  mount_in_root /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs
}

seconds_since() { echo $(($(date +%s) - $1)); }

# debootstrap from the host's Debian (installed with apt-get when missing).
bootstrap() {
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  fi
  local mirror start
  mirror="$(host_mirror)"
  say "debootstrap unstable from $mirror into $ROOT"
  start=$(date +%s)
  debootstrap --variant=minbase unstable "$ROOT" "$mirror" >"$ROOT.debootstrap.log" 2>&1 || {
    tail -n 30 "$ROOT.debootstrap.log" >&2
    die "debootstrap failed (whole log: $ROOT.debootstrap.log)"
  }
  say "debootstrap: $(seconds_since "$start") s"
}

install_packages() {
  local start
  start=$(date +%s)
  printf 'Acquire::Check-Valid-Until "false";\n' >"$ROOT/etc/apt/apt.conf.d/99qen-valid-until"
  # Nothing started from a package's scripts: no services in a build root.
  printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
  chmod 755 "$ROOT/usr/sbin/policy-rc.d"
  cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
  in_namespace --apt-in-namespace
  say "apt-get install inside: $(seconds_since "$start") s"
}

apt_inside() {
  mount_system
  chroot "$ROOT" env -i PATH="$INSIDE_PATH" DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 \
    apt-get "${APT_OPTS[@]}" update -qq
  chroot "$ROOT" env -i PATH="$INSIDE_PATH" DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 \
    apt-get "${APT_OPTS[@]}" install -y -qq "${PACKAGES[@]}" >/dev/null
  chroot "$ROOT" apt-get clean
}

ensure_root() {
  [ "$(id -u)" = 0 ] || die "needs root (debootstrap, mount, chroot)"
  mkdir -p "$(dirname "$ROOT")"
  # One maker at a time; others wait here and then find the root ready.
  exec 9>"$ROOT.lock"
  flock 9
  if [ -f "$READY" ] && [ "$(cat "$READY")" = "$(printf '%s\n' "${PACKAGES[@]}")" ]; then
    exec 9>&-
    return
  fi
  # Never delete through a mount left by a run killed before namespaces.
  [ -z "$(mounts_below_root)" ] || die "something is mounted below $ROOT: $(mounts_below_root | tr '\n' ' ')"
  rm -f "$READY"
  # debootstrap removes its work folder when it finishes: a root that still
  # has one was cut short.
  if [ ! -x "$ROOT/usr/bin/apt-get" ] || [ -d "$ROOT/debootstrap" ]; then
    rm -rf "$ROOT"
    bootstrap
  fi
  install_packages
  printf '%s\n' "${PACKAGES[@]}" >"$READY.tmp"
  mv "$READY.tmp" "$READY"
  say "ready: $ROOT"
  exec 9>&-
}

# Absolute paths named in this machine's pip settings (find-links, local
# indexes, constraints, ...), from the config files and PIP_* variables.
pip_config_files() {
  local f
  for f in /etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf" ${PIP_CONFIG_FILE:-}; do
    [ -f "$f" ] && echo "$f"
  done
  return 0
}

pip_local_paths() {
  { pip_config_files | xargs -r cat; env | grep '^PIP_' || true; } |
    grep -oE '(file://)?/[^[:space:],;"'\'']+' | sed -e 's|^file://||' -e 's|/$||' |
    # A local index's pages link to its files beside simple/ (../../files/).
    sed 's|/simple$||' | sort -u
}

# pip inside sees what pip here sees: the same config files and PIP_*
# settings, the local folders and files they name, and this machine's CA
# bundle (a copy, which PIP_CERT, SSL_CERT_FILE and REQUESTS_CA_BUNDLE name).
CHROOT_ENV=()
share_pip_settings() {
  local f path
  while read -r f; do
    case "$f" in
      "$HOME"/*) path="/root${f#"$HOME"}" ;;
      *) path="$f" ;;
    esac
    mkdir -p "$(dirname "$ROOT$path")"
    cp "$f" "$ROOT$path"
  done < <(pip_config_files)
  while read -r path; do
    case "$path" in /proc* | /sys* | /dev* | "$ROOT"*) continue ;; esac
    if [ -d "$path" ] && [ "$path" != / ]; then
      # Never over the root's own files; empty folders are left from earlier runs.
      if [ -z "$(find "$ROOT$path" ! -type d -print -quit 2>/dev/null)" ]; then
        mount_in_root "$path" --bind "$path"
        mount -o remount,bind,ro "$ROOT$path"
      fi
    elif [ -f "$path" ] && [ ! -e "$ROOT$path" ]; then
      mkdir -p "$(dirname "$ROOT$path")"
      cp "$path" "$ROOT$path"
    fi
  done < <(pip_local_paths)

  local bundle="${PIP_CERT:-${REQUESTS_CA_BUNDLE:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}}"
  local inside_bundle=/etc/ssl/qen-host-ca.crt
  CHROOT_ENV=(HOME=/root PATH="$INSIDE_PATH" LANG=C.UTF-8 TERM="${TERM:-dumb}")
  if [ -f "$bundle" ]; then
    cp -L "$bundle" "$ROOT$inside_bundle"
    CHROOT_ENV+=(PIP_CERT="$inside_bundle" SSL_CERT_FILE="$inside_bundle" REQUESTS_CA_BUNDLE="$inside_bundle")
  fi
  local name
  while IFS='=' read -r name _; do
    case "$name" in
      PIP_CERT) ;;
      PIP_* | CI | QEN_*) CHROOT_ENV+=("$name=${!name}") ;;
    esac
  done < <(env)
}

run_inside() {
  local binds=()
  while [ "${1:-}" = --bind ]; do
    binds+=("$2")
    shift 2
  done
  [ $# -gt 0 ] || die "exec: no command"
  cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
  mount_system
  share_pip_settings
  local bind
  for bind in "${binds[@]}"; do
    mount_in_root "${bind#*:}" --bind "${bind%%:*}"
  done
  exec chroot "$ROOT" env -i "${CHROOT_ENV[@]}" "$@"
}

case "${1:-}" in
  "")
    ensure_root
    echo "$ROOT"
    ;;
  exec)
    shift
    ensure_root
    in_namespace --exec-in-namespace "$@"
    ;;
  --exec-in-namespace)
    shift
    run_inside "$@"
    ;;
  --apt-in-namespace) apt_inside ;;
  *) die "usage: $0 [exec [--bind HOST_DIR:DIR]... CMD...]" ;;
esac
