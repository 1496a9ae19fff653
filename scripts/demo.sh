#!/usr/bin/env bash
# The demo in one command: a throw-away server on this machine (nginx from server/ on
# localhost, a PKI of its own, a generated backup and report set, report generation) and the
# program against it, built for that server in build/demo.
#
# With a desktop (DISPLAY or WAYLAND_DISPLAY) it starts the tray agent and runs until Ctrl-C or
# until the agent is quit; without one it runs vendaro-backup-sync once, lists what arrived
# and exits. Everything the program writes stays in build/demo/sandbox/home: your own
# settings, certificates, downloads and autostart entry are never touched. Ctrl-C stops
# everything the demo started.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/demo"
sandbox="$build/sandbox"
kit="$root/server"

say() { printf '\n== %s\n' "$*"; }

"$root/scripts/install-deps.sh"

# A port for the server: 8443 as in production when it is free.
port_free() {
  python3 - "$1" <<'EOF'
import socket, sys
try:
    with socket.socket() as s:
        s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
EOF
}
port=""
for candidate in 8443 18443 28443 38443 48443; do
  if port_free "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "Kein freier Port für den Demo-Server (8443, 18443, … belegt)." >&2; exit 1; }
server_url="https://localhost:$port"

# The PKI survives between demo runs; the build refers to its server CA.
pki="$sandbox/pki"
if [ ! -f "$pki/clients/demo.p12" ]; then
  say "Zertifikate für die Demo anlegen ($pki)"
  rm -rf "$pki"
  "$kit/vendaro-pki" client-ca "$pki"
  "$kit/vendaro-pki" issue "$pki" demo
  "$kit/vendaro-pki" server "$pki" localhost 127.0.0.1 ::1
fi

say "Bauen (build/demo, Server $server_url)"
(cd "$root" && cmake --preset release -B "$build" \
  -DVENDARO_SERVER_URL="$server_url" -DVENDARO_EXTRA_CA_FILE="$pki/server-ca.pem" >/dev/null)
graphical=""
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # Captured first: grep -q ending early would fail the pipeline under pipefail.
  all_targets="$(ninja -C "$build" -t targets all)"
  grep -q '^vendaro-backup:' <<<"$all_targets" && graphical=1
fi
targets=(vendaro-backup-sync)
[ -n "$graphical" ] && targets+=(vendaro-backup)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# What the server offers: a fresh backup and report set on every start.
say "Demo-Daten veröffentlichen"
data="$sandbox/data"
work="$(mktemp -d)"
run_dir="$(mktemp -d /tmp/vendaro-demo-run.XXXXXX)" # short: it holds Unix sockets
serve_pid=""
agent_pid=""
cleanup() {
  set +e
  trap - EXIT INT TERM HUP
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null; fi
  # vendaro-serve stops nginx, fcgiwrap and a report generation in progress before it ends.
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null; fi
  rm -rf "$work" "$run_dir"
}
trap cleanup EXIT
trap 'echo; echo "Demo wird beendet …"; exit 0' INT TERM HUP

stamp="$(date +%Y-%m-%d_%H%M%S)"
{
  echo "-- Vendaro Kasse, Datenbanksicherung $stamp (Demo)"
  for i in $(seq 1 2000); do
    echo "INSERT INTO verkauf (id, reihe, platz, preis) VALUES ($i, $((i % 20 + 1)), $((i % 24 + 1)), 32.00);"
  done
} | gzip >"$work/vendaro-$stamp.sql.gz"
"$kit/vendaro-publish" backup --data "$data" "$work/vendaro-$stamp.sql.gz" >/dev/null
mkdir "$work/set"
"$kit/examples/demo-reports" "$work/set"
"$kit/vendaro-publish" reports --data "$data" "$work/set"/*.csv >/dev/null
echo "Backup vendaro-$stamp.sql.gz und ein Bericht mit $(ls "$work/set" | wc -l) Dateien liegen bereit."

say "Demo-Server starten ($server_url)"
listen=(--listen 127.0.0.1)
python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1", 0))' 2>/dev/null && listen+=(--listen ::1)
user=()
[ "$(id -u)" -eq 0 ] && user=(--user root) # the workers must read the sandbox in the clone
"$kit/vendaro-serve" --data "$data" --run "$run_dir" --logs "$sandbox/logs" --pki "$pki" \
  --port "$port" "${listen[@]}" "${user[@]}" --demo-reports >"$work/serve.out" &
serve_pid=$!
for _ in $(seq 1 100); do
  grep -q '^READY' "$work/serve.out" 2>/dev/null && break
  kill -0 "$serve_pid" 2>/dev/null || { echo "Der Demo-Server ließ sich nicht starten." >&2; exit 1; }
  sleep 0.1
done
grep -q '^READY' "$work/serve.out" || { echo "Der Demo-Server antwortet nicht." >&2; exit 1; }
echo "Logdateien: $sandbox/logs"

# A home of its own: settings, identity store, downloads and autostart entry live there.
home="$sandbox/home"
identities="$home/.local/share/de.vendaro.Backup/identities"
mkdir -p "$home/.config" "$home/.cache" "$home/.run"
mkdir -p -m 0700 "$identities"
chmod 0700 "$home/.run"
install -m 0600 "$pki/clients/demo.p12" "$identities/demo.p12"
runtime="${XDG_RUNTIME_DIR:-}"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/.run"
# The desktop's own sockets stay reachable although the runtime folder is the demo's.
if [ -n "$runtime" ]; then
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
    export WAYLAND_DISPLAY="$runtime/$WAYLAND_DISPLAY"
  fi
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "$runtime/bus" ]; then
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
  fi
fi

if [ -n "$graphical" ]; then
  say "Das Programm läuft im Infobereich der Kontrollleiste (Beenden: Strg+C hier oder „Beenden“ im Menü)"
  echo "Downloads landen in $home/Downloads."
  # The program's icon where the agent looks for it, as if installed: the About box and the
  # notifications show it (notifications as a file, which any notification server can read).
  # Only the full-colour one: the panel, which cannot see this folder, must not be handed the
  # symbolic ones by name; the tray gets the agent's drawn icon.
  icons="$build/icons"
  mkdir -p "$icons/icons/hicolor/scalable/apps"
  cp "$root/data/icons/hicolor/scalable/apps/de.vendaro.Backup.svg" "$icons/icons/hicolor/scalable/apps/"
  XDG_DATA_DIRS="$icons:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" "$build/src/agent/vendaro-backup" &
  agent_pid=$!
  wait "$agent_pid" || true
  agent_pid=""
  exit 0
fi

say "vendaro-backup-sync gegen den Demo-Server"
status=0
"$build/src/cli/vendaro-backup-sync" || status=$?

say "Angekommen in $home/Downloads"
for folder in "$home/Downloads/vendaro_backup" "$home/Downloads/Berichte"/*/; do
  [ -d "$folder" ] || continue
  echo "${folder%/}:"
  ls -l --time-style=+%d.%m.%Y\ %H:%M "$folder" | tail -n +2 | sed 's/^/  /'
done
exit "$status"
