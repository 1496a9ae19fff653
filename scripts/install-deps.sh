#!/usr/bin/env bash
# Installs the packages the build and the tests need, on Debian 12 (bookworm) or 13 (trixie);
# does nothing when they are there. Further package names given as arguments are installed too.
# Where the two releases name a package differently, the name this machine's archive has is taken.
# apt waits up to 10 minutes for another apt or dpkg that holds the lock; a package left
# half-configured by an interrupted run is configured (dpkg --configure -a), not installed again.
set -euo pipefail

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
lock_wait=600
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=$lock_wait "$@"; }

# The first of the names that this machine's archive offers (the last one when none is known yet:
# a fresh machine without package lists learns them in apt-get update below).
pick() {
  local name
  for name in "$@"; do
    [ -n "$(apt-cache policy "$name" 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -v '(none)')" ] && {
      echo "$name"
      return
    }
  done
  echo "${@: -1}"
}
if ! apt-cache policy 2>/dev/null | grep -q '^ *[0-9]\+ http'; then
  apt_get update -qq
fi

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev
  uuid-dev clang-format  # set-folder identifiers (libuuid); the format check of scripts/test.sh
  openssl python3 curl
  libisal-dev
  # the tray agent: Qt 6 with its SVG icon engine (panels recolour symbolic SVG theme icons;
  # Debian 13 ships the engine in qt6-svg-plugins, 12 in libqt6svg6)
  qt6-base-dev libqt6svg6 libxcb1-dev "$(pick qt6-svg-plugins libqt6svg6)"
  # Qt's own dialog words (folder chooser buttons) in German
  qt6-translations-l10n
  # desktop tests: a private X server and session bus, stand-ins for the panel's services
  # written with python3-dbus, GLib's desktop entry parser and desktop-file-validate
  xvfb xauth dbus-daemon python3-dbus python3-gi gir1.2-glib-2.0 desktop-file-utils xdotool
  # the install layout test: the AppStream validator (systemd-analyze is used when present)
  appstream
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang "$(pick libclang-rt-dev libclang-rt-14-dev)"
  # the server kit (server/) and its test: nginx with the stream module, fcgiwrap
  nginx libnginx-mod-stream fcgiwrap
  # the manual pages (scdoc source → roff) and the package tests (lintian, dpkg-deb, fakeroot)
  scdoc lintian dpkg-dev fakeroot file
  # the roots of the other Debian release (scripts/chroot.sh) for its tests and packages
  mmdebstrap
  # the status test reads --status --json and the node_exporter metrics script with jq
  jq
)
packages+=("$@")

status() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true; }

# Unpacked or half-configured (an apt that was interrupted): finish configuring what is there.
# dpkg itself does not wait for the lock, so wait here while another apt holds it.
unfinished=()
for package in "${packages[@]}"; do
  case "$(status "$package")" in
    "install ok installed" | "" | *not-installed | *config-files) ;;
    *) unfinished+=("$package") ;;
  esac
done
if [ ${#unfinished[@]} -gt 0 ]; then
  echo "Configuring what an interrupted installation left: ${unfinished[*]}"
  for ((waited = 0; ; waited += 5)); do
    output="$($sudo dpkg --configure -a 2>&1)" && break
    if [ $waited -lt $lock_wait ] && grep -q "lock" <<<"$output"; then
      sleep 5
      continue
    fi
    echo "$output" >&2
    exit 1
  done
fi

missing=()
for package in "${packages[@]}"; do
  [ "$(status "$package")" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
