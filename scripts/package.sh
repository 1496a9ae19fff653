#!/usr/bin/env bash
# Builds the Debian package: a Release build in build/package, `cpack -G DEB`, then lintian.
# Installs what it needs with apt-get when missing. Extra arguments go to the CMake configure
# step, e.g. scripts/package.sh -DVENDARO_SERVER_URL=https://backup.example.de:8443
# Prints the path of the .deb last.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/package"

"$root/scripts/install-deps.sh"

packages=(dpkg-dev fakeroot lintian file appstream desktop-file-utils)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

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

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" "$@"
cmake --build "$build" -j4

rm -f "$build"/vendaro-backup_*.deb
(cd "$build" && cpack -G DEB)
deb="$(ls "$build"/vendaro-backup_*.deb)"

echo "lintian:"
# Errors fail the script; warnings and notes are shown.
lintian --fail-on error --info "$deb"
echo "$deb"
