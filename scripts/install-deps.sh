#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; does nothing when they are there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev
  uuid-dev clang-format  # set-folder identifiers (libuuid); the format check of scripts/test.sh
  openssl python3 curl
  # the tray agent: Qt 6 with its SVG icon engine (panels recolour symbolic SVG theme icons)
  qt6-base-dev libqt6svg6
  # Qt's own dialog words (folder chooser buttons) in German
  qt6-translations-l10n
  # desktop tests: a private X server and session bus, stand-ins for the panel's services
  # written with python3-dbus, GLib's desktop entry parser and desktop-file-validate
  xvfb xauth dbus-daemon python3-dbus python3-gi gir1.2-glib-2.0 desktop-file-utils
  # the install layout test: the AppStream validator (systemd-analyze is used when present)
  appstream
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # the server kit (server/) and its test: nginx with the stream module, fcgiwrap
  nginx libnginx-mod-stream fcgiwrap
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
