#!/usr/bin/env bash
# The program's main job from a terminal: installs what is missing, builds, and runs one
# backup run followed by the report run, as the hourly timer does. Arguments go to
# vendaro-backup-sync (--server URL, --ca-file FILE, --generate, --help).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" --preset release >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target vendaro-backup-sync >/dev/null
exec "$root/build/release/src/cli/vendaro-backup-sync" "$@"
