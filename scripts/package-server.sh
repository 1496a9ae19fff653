#!/usr/bin/env bash
# Builds the server kit's package vendaro-backup-server (Architecture: all) from server/ with
# dpkg-deb: nothing to compile, so nothing but the kit's own dependencies goes onto the
# box-office server. Prints the path of the .deb last.
#
#   scripts/package-server.sh [OUTPUT-FOLDER]      (default build/package)
#
# Version and build number are the project's (CMakeLists.txt, VENDARO_BUILD_NUMBER).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/build/package}"
kit="$root/server"
name=vendaro-backup-server
maintainer="${VENDARO_PACKAGE_MAINTAINER:-Vendaro <support@vendaro.de>}"

version="$(sed -n 's/^project(VendaroBackup VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || { echo "package-server.sh: keine Version in CMakeLists.txt gefunden" >&2; exit 1; }
deb_version="$version-${VENDARO_BUILD_NUMBER:-1}"

# Dates from the last commit, so that the same commit packs the same way.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct)"
fi
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(date +%s)}"

mkdir -p "$out"
stage="$(mktemp -d "$out/.server-stage.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage" # mktemp makes it 0700; it becomes the root folder in the package
umask 022

lib="$stage/usr/lib/$name"
doc="$stage/usr/share/doc/$name"
units="$stage/usr/lib/systemd/system" # not /lib: merged /usr (Debian 13's lintian: aliased-location)
man="$stage/usr/share/man/man8"
install -d "$lib/nginx" "$lib/examples" "$doc" "$units" "$stage/etc/default" "$stage/etc/logrotate.d" \
  "$stage/usr/sbin" "$man" "$stage/DEBIAN"

# Debian wants interpreters named directly, not looked up through env.
shebang() { # source, target
  sed -e '1s|^#!/usr/bin/env python3$|#!/usr/bin/python3|' -e '1s|^#!/usr/bin/env bash$|#!/bin/bash|' "$1" >"$2"
  chmod 0755 "$2"
}
for program in vendaro-serve vendaro-publish vendaro-generate vendaro-pki vendaro-dump vendaro-fleet; do
  shebang "$kit/$program" "$lib/$program"
done
# The administrator's commands on PATH, with German manual pages (scdoc, as the agent's).
admin_commands=(vendaro-serve vendaro-publish vendaro-dump vendaro-pki vendaro-fleet)
for program in "${admin_commands[@]}"; do
  ln -s "../lib/$name/$program" "$stage/usr/sbin/$program"
  scdoc <"$root/doc/man/$program.8.scd" | gzip -9n >"$man/$program.8.gz"
done
chmod 0644 "$man"/*
shebang "$kit/examples/demo-reports" "$lib/examples/demo-reports"
install -m 0644 "$kit/german_argparse.py" "$lib/"
install -m 0644 "$kit/nginx/vendaro-backup.conf.in" "$lib/nginx/"
install -m 0644 "$kit/systemd/vendaro-backup-server.service" "$kit/systemd/vendaro-backup-maintain.service" \
  "$kit/systemd/vendaro-backup-maintain.timer" "$units/"
install -m 0644 "$kit/default" "$stage/etc/default/$name"
install -m 0644 "$kit/logrotate" "$stage/etc/logrotate.d/$name"
install -m 0644 "$kit/README.md" "$doc/README.md"

year="$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)"
cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Vendaro Backup
Upstream-Contact: $maintainer

Files: *
Copyright: $year Vendaro
License: LicenseRef-proprietary
 Proprietary software of Vendaro. All rights reserved. Use, copying and
 distribution only under a written licence agreement with Vendaro.
EOF
cat >"$stage/changelog.Debian" <<EOF
$name ($deb_version) stable; urgency=medium

  * Vendaro Backup server kit $version.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
gzip -9n <"$stage/changelog.Debian" >"$doc/changelog.Debian.gz"
rm "$stage/changelog.Debian"
chmod 0644 "$doc"/*

cat >"$stage/DEBIAN/control" <<EOF
Package: $name
Version: $deb_version
Architecture: all
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: nginx, libnginx-mod-stream, fcgiwrap, openssl, python3, adduser, logrotate
Recommends: cron
Section: net
Priority: optional
Description: server kit for the Vendaro Backup agents (nginx, client certificates)
 What a Vendaro box-office server needs to supply the office computers'
 Vendaro Backup agents: an nginx configuration that checks the TLS client
 certificate in the handshake (port 8443), report generation through
 fcgiwrap, vendaro-publish and vendaro-dump to publish the nightly database
 dump (tested before it is published) and report sets, and vendaro-pki to
 issue, renew and revoke client identities; vendaro-fleet shows which office
 fetched which backup. The service vendaro-backup-server is installed but not
 started; see /usr/share/doc/vendaro-backup-server/README.md.
 .
 Der Server-Teil von Vendaro Backup: nginx mit Prüfung der Client-Zertifikate,
 Berichte auf Anfrage, Veröffentlichen des nächtlichen Datenbank-Backups
 (vorher geprüft) und der Berichte, Ausstellen von Client-Zertifikaten.
EOF
printf '/etc/default/%s\n/etc/logrotate.d/%s\n' "$name" "$name" >"$stage/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 0755 "$kit/debian/$script" "$stage/DEBIAN/$script"
done

find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
deb="$out/${name}_${deb_version}_all.deb"
rm -f "$out/${name}"_*_all.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
