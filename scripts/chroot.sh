#!/usr/bin/env bash
# Roots of Debian releases for building and testing on a release other than the machine's own,
# made with mmdebstrap from the package archive this machine's apt already uses, and cached:
#
#   scripts/chroot.sh make RELEASE                  the base and the build root, made when missing
#   scripts/chroot.sh run RELEASE [OPTIONS] -- COMMAND [ARGUMENT...]
#   scripts/chroot.sh shell RELEASE [OPTIONS]
#   scripts/chroot.sh releases                      the releases it knows: bookworm trixie
#
# RELEASE: bookworm or trixie. Under $VENDARO_CHROOT_CACHE (default /var/cache/vendaro-backup/chroots)
# each release has
#   RELEASE/base    minbase as mmdebstrap makes it, with package lists: the "clean machine"
#   RELEASE/build   base + what scripts/install-deps.sh installs; made again from base whenever
#                   install-deps.sh changes (its SHA-256 is kept in RELEASE/build.hash)
#   RELEASE/archives  the downloaded .deb files, shared by every run (no download twice)
#
# run and shell never change a cached root: each works on an overlay of it that is thrown away
# at the end. Options:
#   --base            the clean root instead of the build root
#   --tree DIR        DIR appears at the same path inside (read-write), and is the working folder
#   --build-dir DIR   DIR appears as TREE/build inside (a build folder of this release's own)
#   --bind DIR        DIR appears at the same path inside (read-write)
#   --env NAME        passes NAME from this environment (the rest is reset)
# Inside, VENDARO_CHROOT is the release's name. The mounts (proc, sys, dev, dev/pts, the folders)
# live in a mount namespace of the run's own, so the kernel removes them on any exit, and every
# process the command leaves behind ends with it (a PID namespace). Services that packages would
# start are refused (policy-rc.d). Needs root (sudo is used when not root).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
self="$root/scripts/chroot.sh"
cache="${VENDARO_CHROOT_CACHE:-/var/cache/vendaro-backup/chroots}"
releases=(bookworm trixie)

die() {
  echo "chroot.sh: $*" >&2
  exit 2
}
usage() {
  sed -n '2,/^set -euo/p' "$self" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=VENDARO_CHROOT_CACHE "$self" "$@"
fi

known_release() {
  local r
  for r in "${releases[@]}"; do [ "$r" = "$1" ] && return 0; done
  die "unbekannte Version '$1' (bekannt: ${releases[*]})"
}

# The archive this machine installs from: the first Debian URI of its apt sources (one-line or
# deb822 form), and its security archive when it has one.
archive_uri() { # kind: debian | debian-security
  local pattern
  if [ "$1" = debian ]; then pattern='/debian/?$'; else pattern='/debian-security/?$'; fi
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n -e 's/^[[:space:]]*URIs:[[:space:]]*//p' \
      -e 's/^[[:space:]]*deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]\{1,\}\)\{0,1\}\([^[:space:]]*\).*/\2/p' |
    tr ' ' '\n' | grep -E "^https?://[^[:space:]]+$pattern" | head -n 1 | sed 's|/$||' || true
}

deps_hash() { sha256sum "$root/scripts/install-deps.sh" | cut -d' ' -f1; }

# Makes RELEASE/base when it is missing. Caller holds the release's lock.
make_base() { # release
  local release="$1" dir="$cache/$1" mirror security
  [ -f "$dir/base/etc/os-release" ] && return 0
  mirror="$(archive_uri debian)"
  security="$(archive_uri debian-security)"
  mirror="${mirror:-http://deb.debian.org/debian}"
  command -v mmdebstrap >/dev/null || "$root/scripts/install-deps.sh" mmdebstrap
  local sources=("deb $mirror $release main" "deb $mirror $release-updates main")
  [ -n "$security" ] && sources+=("deb $security $release-security main")
  echo "chroot.sh: $release aus $mirror (einmalig, wird in $dir/base aufbewahrt)" >&2
  rm -rf "$dir/base.new"
  mkdir -p "$dir/archives"
  # Package lists stay (what the root was made from); services stay off (policy-rc.d); dpkg does
  # not sync every file (a root takes its place only when complete; runs are thrown away).
  mmdebstrap --variant=minbase --include=ca-certificates --skip=cleanup/apt/lists \
    --customize-hook='echo force-unsafe-io >"$1/etc/dpkg/dpkg.cfg.d/vendaro-unsafe-io"' \
    "$release" "$dir/base.new" "${sources[@]}" >&2
  # After mmdebstrap, which removes the policy-rc.d it used itself.
  printf '#!/bin/sh\nexit 101\n' >"$dir/base.new/usr/sbin/policy-rc.d"
  chmod 0755 "$dir/base.new/usr/sbin/policy-rc.d"
  mv "$dir/base.new" "$dir/base"
}

# Makes RELEASE/build from base when it is missing or install-deps.sh changed. Caller holds the lock.
make_build() { # release
  local release="$1" dir="$cache/$1" hash
  hash="$(deps_hash)"
  [ -d "$dir/build" ] && [ "$(cat "$dir/build.hash" 2>/dev/null)" = "$hash" ] && return 0
  echo "chroot.sh: Build-Umgebung für $release wird eingerichtet (install-deps.sh $hash)" >&2
  rm -rf "$dir/build.new"
  cp -a "$dir/base" "$dir/build.new"
  install -m 0755 "$root/scripts/install-deps.sh" "$dir/build.new/usr/local/sbin/vendaro-install-deps"
  enter "$release" "$dir/build.new" "" -- /usr/local/sbin/vendaro-install-deps
  rm -f "$dir/build.new/usr/local/sbin/vendaro-install-deps"
  rm -rf "$dir/build.old"
  [ -d "$dir/build" ] && mv "$dir/build" "$dir/build.old"
  mv "$dir/build.new" "$dir/build"
  echo "$hash" >"$dir/build.hash"
  rm -rf "$dir/build.old"
}

up_to_date() { # release
  [ -f "$cache/$1/base/etc/os-release" ] && [ -d "$cache/$1/build" ] &&
    [ "$(cat "$cache/$1/build.hash" 2>/dev/null)" = "$(deps_hash)" ]
}

make_release() { # release
  local release="$1" dir="$cache/$1"
  up_to_date "$release" && return 0
  mkdir -p "$dir"
  exec {lock}>"$dir/lock"
  flock "$lock"
  make_base "$release"
  make_build "$release"
  exec {lock}>&-
}

# Runs COMMAND with ROOTDIR as the root (ROOTDIR itself when OVERLAY is empty, else an overlay of
# it in OVERLAY), in new mount and PID namespaces. Binds come as further "--bind DIR" pairs.
enter() { # release rootdir overlay [--bind DIR | --build-dir TREE DIR | --env NAME | --cwd DIR]... -- command...
  local release="$1" rootdir="$2" overlay="$3"
  shift 3
  unshare --mount --pid --fork --propagation private -- "$self" _enter "$release" "$rootdir" "$overlay" "$@"
}

# Inside the new namespaces (see enter).
inner() {
  local release="$1" rootdir="$2" overlay="$3"
  shift 3
  local target="$rootdir" binds=() envs=() cwd=/ dir
  if [ -n "$overlay" ]; then
    target="$overlay/root"
    mkdir -p "$overlay/upper" "$overlay/work" "$target"
    mount -t overlay overlay -o "lowerdir=$rootdir,upperdir=$overlay/upper,workdir=$overlay/work" "$target"
  fi
  mount -t proc proc "$target/proc"
  mount --bind /sys "$target/sys"
  mount --bind /dev "$target/dev"
  mount --bind /dev/pts "$target/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$target/dev/shm"
  mount --bind "$cache/$release/archives" "$target/var/cache/apt/archives"
  cp -L /etc/resolv.conf "$target/etc/resolv.conf" 2>/dev/null || true
  while [ $# -gt 0 ]; do
    case "$1" in
      --bind)
        mkdir -p "$target$2"
        mount --bind "$2" "$target$2"
        shift 2
        ;;
      --build-dir)
        mkdir -p "$3" "$target$2/build"
        mount --bind "$3" "$target$2/build"
        shift 3
        ;;
      --env)
        envs+=("$2")
        shift 2
        ;;
      --cwd)
        cwd="$2"
        shift 2
        ;;
      --)
        shift
        break
        ;;
    esac
  done
  local environment=(HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    VENDARO_CHROOT="$release" DEBIAN_FRONTEND=noninteractive)
  [ -n "${TERM:-}" ] && environment+=(TERM="$TERM")
  for name in "${envs[@]}"; do
    [ -n "${!name+set}" ] && environment+=("$name=${!name}")
  done
  cd /
  exec chroot "$target" /usr/bin/env -i "${environment[@]}" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@"
}

run() { # release options... [-- command...]
  local release="$1" mode="$2"
  shift 2
  local which=build tree="" options=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --base) which=base ;;
      --tree)
        [ $# -ge 2 ] || usage
        tree="$(realpath "$2")"
        options+=(--bind "$tree" --cwd "$tree")
        shift
        ;;
      --build-dir)
        [ $# -ge 2 ] && [ -n "$tree" ] || die "--build-dir braucht vorher --tree"
        mkdir -p "$2"
        options+=(--build-dir "$tree" "$(realpath "$2")")
        shift
        ;;
      --bind)
        [ $# -ge 2 ] || usage
        options+=(--bind "$(realpath "$2")")
        shift
        ;;
      --env)
        [ $# -ge 2 ] || usage
        options+=(--env "$2")
        shift
        ;;
      --)
        shift
        break
        ;;
      *) usage ;;
    esac
    shift
  done
  local command=("$@")
  if [ "$mode" = shell ]; then
    command=(/bin/bash -l)
  elif [ ${#command[@]} -eq 0 ]; then
    usage
  fi

  make_release "$release"
  mkdir -p "$cache/runs"
  # Overlays of runs that were killed before they could clean up.
  local stale
  for stale in "$cache"/runs/*; do
    [ -d "$stale" ] || continue
    kill -0 "${stale##*.}" 2>/dev/null || rm -rf "$stale"
  done
  # The run's folder ends in the PID of this script, which tells a stale one.
  overlay="$(mktemp -d "$cache/runs/$release.XXXXXX")"
  mv "$overlay" "$overlay.$$"
  overlay="$overlay.$$"
  # Ended early (INT, TERM): unshare, which ignores both while it waits, is killed; it takes the
  # run's first process with it (--kill-child), and that one the rest (the PID namespace).
  child=""
  trap 'rm -rf "$overlay"' EXIT
  trap '[ -z "$child" ] || { kill -KILL "$child"; wait "$child"; }; exit 130' INT
  trap '[ -z "$child" ] || { kill -KILL "$child"; wait "$child"; }; exit 143' TERM
  # Readers share the lock: a make that replaces the build root waits until no run uses it.
  exec {lock}>"$cache/$release/lock"
  flock -s "$lock"
  local status=0
  unshare --mount --pid --fork --kill-child --propagation private -- \
    "$self" _enter "$release" "$cache/$release/$which" "$overlay" "${options[@]}" -- "${command[@]}" &
  child=$!
  wait "$child" || status=$?
  child=""
  return $status
}

# All of it parsed before it runs: an edit of this file during a long run cannot derail the end.
main() {
  [ $# -ge 1 ] || usage
  local action="$1"
  shift
  case "$action" in
    make)
      [ $# -eq 1 ] || usage
      known_release "$1"
      make_release "$1"
      ;;
    run | shell)
      [ $# -ge 1 ] || usage
      known_release "$1"
      run "$1" "$action" "${@:2}"
      ;;
    releases) echo "${releases[*]}" ;;
    _enter) inner "$@" ;;
    *) usage ;;
  esac
}
main "$@"; exit
