#!/usr/bin/env bash
# Builds the two Debian packages for one box-office server:
#   vendaro-backup         the agent and the command, for the office computers (Release build in
#                          build/package, `cpack -G DEB`); the server's address is compiled in
#   vendaro-backup-server  the server kit (Architecture: all), for the box-office server
# then runs lintian on both. Installs what it needs with apt-get when missing.
#
#   scripts/package.sh -DVENDARO_SERVER_URL=https://kasse.example.de:8443 [more CMake options]
#
# The address is required: a package for the wrong server cannot fetch anything. The build folder
# is configured afresh every time, so no address or option of an earlier run is kept. Prints the
# paths of the two .deb files last.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/package"

server_url=""
for argument in "$@"; do
  case "$argument" in
    -DVENDARO_SERVER_URL=* | -DVENDARO_SERVER_URL:STRING=*) server_url="${argument#*=}" ;;
  esac
done
if [ -z "$server_url" ]; then
  cat >&2 <<'EOF'
package.sh: Die Adresse des Servers fehlt. Sie wird fest in das Programm gebaut; ohne sie
gäbe es ein Paket für einen Platzhalter-Server, das nichts abholen kann. Aufruf:

  scripts/package.sh -DVENDARO_SERVER_URL=https://kasse.example.de:8443
EOF
  exit 2
fi
if ! [[ $server_url =~ ^https://[^/[:space:]]+(:[0-9]+)?/?$ ]]; then
  echo "package.sh: ungültige Server-Adresse: $server_url (erwartet: https://NAME:PORT, ohne Pfad)" >&2
  exit 2
fi
echo "Server: $server_url"

"$root/scripts/install-deps.sh" file appstream desktop-file-utils

# The changelog's date comes from the last commit, so that the same commit packs the same way.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct)"
  export SOURCE_DATE_EPOCH
fi

# Debian's hardening flags (fortified functions, stack protector, full RELRO), as a Debian build
# would set them; Release's -O3 still comes after them. From the source folder: the file prefix
# map it adds names the current folder.
cd "$root"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
ldflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+bindnow dpkg-buildflags --get LDFLAGS)"

# --fresh: a new cache, so that an address or option of an earlier run cannot linger.
# The package preset: Release, Ninja, no tests.
cmake --preset package --fresh -B "$build" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" "$@"
configured="$(sed -n 's/^VENDARO_SERVER_URL:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ "$configured" = "$server_url" ] || { echo "package.sh: CMake hat $configured statt $server_url" >&2; exit 1; }
cmake --build "$build" -j4

rm -f "$build"/vendaro-backup_*.deb
(cd "$build" && cpack -G DEB)
deb="$(ls "$build"/vendaro-backup_*.deb)"
build_number="$(sed -n 's/^VENDARO_BUILD_NUMBER:[A-Z]*=//p' "$build/CMakeCache.txt")"
server_deb="$(VENDARO_BUILD_NUMBER="$build_number" "$root/scripts/package-server.sh" "$build")"

# Errors fail the script; warnings and notes are shown.
for package in "$deb" "$server_deb"; do
  echo "lintian $(basename "$package"):"
  lintian --fail-on error --info "$package"
done
echo "Paket für den Server $server_url:"
echo "$deb"
echo "Server-Kit:"
echo "$server_deb"
