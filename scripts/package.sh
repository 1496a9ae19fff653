#!/usr/bin/env bash
# Builds the two Debian packages for one box-office server and one Debian release:
#   vendaro-backup         the agent and the command, for the office computers (Release build,
#                          `cpack -G DEB`); the server's address is compiled in
#   vendaro-backup-server  the server kit (Architecture: all), for the box-office server
# then runs lintian on both. The build runs in a clean root of that release (scripts/chroot.sh,
# made and cached on the first run), so the packages depend on that release's libraries.
#
#   scripts/package.sh [--release bookworm|trixie] [--revision N] -DVENDARO_SERVER_URL=https://kasse.example.de:8443 [more CMake options]
#
# --release  the Debian release of the office computers (default: this machine's)
# --revision the N of ~deb12uN (default 1): a rebuild of the same version for the same release and
#            server that must replace the installed one gets the next N
# The address is required: a package for the wrong server cannot fetch anything. The build folder
# (build/package/RELEASE) is configured afresh every time, so no address or option of an earlier
# run is kept. Prints the paths of the two .deb files last.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

release=""
revision=1
in_chroot=false
cmake_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --release)
      [ $# -ge 2 ] || { echo "package.sh: --release braucht einen Namen (bookworm, trixie)" >&2; exit 2; }
      release="$2"
      shift
      ;;
    --release=*) release="${1#*=}" ;;
    --revision)
      [ $# -ge 2 ] || { echo "package.sh: --revision braucht eine Zahl" >&2; exit 2; }
      revision="$2"
      shift
      ;;
    --revision=*) revision="${1#*=}" ;;
    --in-chroot) in_chroot=true ;; # scripts/package.sh itself, inside the release's root
    *) cmake_options+=("$1") ;;
  esac
  shift
done
set -- "${cmake_options[@]}"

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
if ! [[ $revision =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "package.sh: ungültige Revision: $revision (erwartet: eine Zahl ab 1)" >&2
  exit 2
fi
own_release="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
release="${release:-$own_release}"
case "$release" in
  bookworm | trixie) ;;
  *)
    echo "package.sh: unbekannte Debian-Version: ${release:-(keine)} (bekannt: bookworm, trixie)" >&2
    exit 2
    ;;
esac
echo "Server: $server_url"

if ! $in_chroot; then
  echo "Debian: $release"
  # The changelog's date comes from the last commit, so that the same commit packs the same way.
  if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct)"
    export SOURCE_DATE_EPOCH
  fi
  "$root/scripts/chroot.sh" run "$release" --tree "$root" --env SOURCE_DATE_EPOCH -- \
    scripts/package.sh --in-chroot --release "$release" --revision "$revision" "$@"
  exit
fi

[ "${VENDARO_CHROOT:-}" = "$release" ] && [ "$own_release" = "$release" ] ||
  { echo "package.sh: --in-chroot nur in der Umgebung von scripts/chroot.sh" >&2; exit 2; }
build="$root/build/package/$release"
"$root/scripts/install-deps.sh"

# Debian's hardening flags of this release (fortified functions, stack protector, full RELRO), as a
# Debian build would set them; Release's -O3 still comes after them. From the source folder: the
# file prefix map it adds names the current folder.
cd "$root"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
ldflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+bindnow dpkg-buildflags --get LDFLAGS)"
# ~deb12u1, ~deb13u1: see VENDARO_DEB_RELEASE_SUFFIX in cmake/Packaging.cmake.
suffix="~deb$(. /etc/os-release && echo "$VERSION_ID")u$revision"

# --fresh: a new cache, so that an address or option of an earlier run cannot linger.
# The package preset: Release, Ninja, no tests, warnings not errors.
cmake --preset package --fresh -B "$build" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DVENDARO_DEB_RELEASE_SUFFIX="$suffix" "$@"
configured="$(sed -n 's/^VENDARO_SERVER_URL:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ "$configured" = "$server_url" ] || { echo "package.sh: CMake hat $configured statt $server_url" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)"

rm -f "$build"/vendaro-backup_*.deb
(cd "$build" && cpack -G DEB)
deb="$(ls "$build"/vendaro-backup_*.deb)"
build_number="$(sed -n 's/^VENDARO_BUILD_NUMBER:[A-Z]*=//p' "$build/CMakeCache.txt")"
# The server kit's revision carries the same suffix (its version is build number + suffix).
server_deb="$(VENDARO_BUILD_NUMBER="$build_number$suffix" "$root/scripts/package-server.sh" "$build")"

# Errors fail the script; warnings and notes are shown.
for package in "$deb" "$server_deb"; do
  echo "lintian $(basename "$package"):"
  lintian --fail-on error --info "$package"
done
echo "Paket für den Server $server_url, Debian $release:"
echo "$deb"
echo "Server-Kit:"
echo "$server_deb"
