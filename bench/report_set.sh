#!/usr/bin/env bash
# Benchmark: report sets of many small files, vendaro-backup-sync against one curl process,
# one line per set size, so that the cost per file can be seen.
#
#   bench/report_set.sh [FILES...]       (as root: installs strace, time, curl, nginx when missing)
#
# Set sizes from the arguments, else BENCH_REPORT_FILES, else "50 500 5000". For each size a set
# of CSV files of 20 KiB is served by the kit's nginx on 127.0.0.1 (TLS, client certificate
# required; BENCH_SERVER=test: the Python test server), plus a small backup that is already
# installed (so the backup run is the hourly check: one request and a hash of a few KiB), and
# measured, median of BENCH_RUNS (default 3), every run the whole set, the two in turn:
#   (a) vendaro-backup-sync: both manifests, then every file downloaded one after another,
#       each checked for size and SHA-256 and stamped, then the set installed;
#   (b) ONE curl process fetching the same URLs over one connection (--config with url/output
#       pairs), as an administrator would run it: curl's defaults, so it takes HTTP/2 where the
#       server offers it (the kit's nginx does) and fetches one file after the other.
# Each is also run once under strace to count its TCP connections (one each), and the HTTP
# version each side used is read from the server's request log (nginx only; the Python test
# server speaks HTTP/1.1). Beside the peer, in the same runs: (c) the same curl with --http1.1,
# the peer before the kit offered HTTP/2. For reference, BENCH_SEPARATE_RUNS (default 0) runs
# of one curl process per file, and with BENCH_REFERENCES=1 vendaro-backup-sync with fsync
# turned into a no-op (LD_PRELOAD) and curl --parallel (several files at once over h2).
# Target: ratio (a)/(b) <= 1.0 at 500 files.
# Exit status: 0 when the target is met, 1 when it is missed, 2 when the set-up failed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

if [ $# -gt 0 ]; then
  SIZES=("$@")
else
  read -r -a SIZES <<<"${BENCH_REPORT_FILES:-50 500 5000}"
fi
FILE_BYTES=$((20 * 1024))
SEPARATE_RUNS=${BENCH_SEPARATE_RUNS:-0}
REFERENCES=${BENCH_REFERENCES:-0}
SET="20261206-221500"
SET_FOLDER="2026-12-06_2215" # the folder name the program gives this set
BACKUP_NAME="bench-small.sql.gz"
TARGET_RATIO=1.0
TARGET_FILES=500

install_tools
build_release
make_workdir
make_pki
mkdir -p "$DOCROOT/backup" "$DOCROOT/reports" "$HOME_DIR/Downloads/vendaro_backup"
start_server
make_nofsync_shim
SETTINGS="$HOME_DIR/.config/de.vendaro.Backup/settings.json"
REPORTS="$HOME_DIR/Downloads/Berichte"
PEER_DIR="$WORK/peer"
CURL_TLS=(--cacert "$PKI/root.crt" --cert "$PKI/client.pem" --key "$PKI/client.key")

publish_set() { # number of files
  log "Writing $1 report files of $FILE_BYTES bytes ..."
  rm -rf "$DOCROOT/reports/$SET"
  mkdir -p "$DOCROOT/reports/$SET"
  python3 - "$DOCROOT" "$SET" "$1" "$FILE_BYTES" "$BACKUP_NAME" <<'EOF'
import hashlib, json, os, random, sys
docroot, set_name, count, size, backup = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rng = random.Random(20261206)
files = []
for n in range(count):
    lines = ["Block;Reihe;Platz;Kategorie;Preis;Verkauft"]
    length = len(lines[0]) + 1
    while length < size:
        line = "%s;%d;%d;%s;%d,%02d;2026-12-%02dT%02d:%02d:%02dZ" % (
            rng.choice("ABCDEFGH"), rng.randint(1, 40), rng.randint(1, 60), rng.choice(["PK1", "PK2", "PK3", "Loge"]),
            rng.randint(10, 120), rng.randint(0, 99), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59),
            rng.randint(0, 59))
        lines.append(line)
        length += len(line) + 1
    data = ("\n".join(lines) + "\n").encode()[:size]
    name = "veranstaltung-%04d.csv" % (n + 1)
    with open(os.path.join(docroot, "reports", set_name, name), "wb") as out:
        out.write(data)
    files.append({"name": name, "rows": len(lines) - 1, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
with open(os.path.join(docroot, "reports", "manifest.json"), "w") as out:
    json.dump({"set": set_name, "created": "2026-12-06T22:15:00Z", "files": files}, out)
if not os.path.exists(os.path.join(docroot, "backup", backup)):
    data = os.urandom(4096)
    with open(os.path.join(docroot, "backup", backup), "wb") as out:
        out.write(data)
    with open(os.path.join(docroot, "backup", "manifest.json"), "w") as out:
        json.dump({"filename": backup, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data),
                   "created": "2026-12-06T22:15:00Z"}, out)
EOF
  # Already installed: without settings the program finds it by its digest, with one request.
  cp "$DOCROOT/backup/$BACKUP_NAME" "$HOME_DIR/Downloads/vendaro_backup/"
  mapfile -t NAMES < <(ls "$DOCROOT/reports/$SET")
  for name in "${NAMES[@]}"; do
    printf 'url = "%s/reports/%s/%s"\noutput = "%s/%s"\n' "$URL" "$SET" "$name" "$PEER_DIR" "$name"
  done >"$WORK/curl-config.txt"
}

vendaro_set() { # files, wrapper... (a wrapper such as /usr/bin/time or strace)
  local files=$1
  shift
  rm -rf "$REPORTS" "$SETTINGS"
  settle
  local start=$EPOCHREALTIME
  run_vendaro "$@"
  elapsed_since "$start"
  grep -q "Backup ist aktuell" "$WORK/vendaro.out" || die "backup not up to date: $(cat "$WORK/vendaro.out")"
  grep -q "Bericht heruntergeladen und geprüft: .*($files Dateien)" "$WORK/vendaro.out" ||
    die "no report set: $(cat "$WORK/vendaro.out")"
  [ "$(ls "$REPORTS/$SET_FOLDER" | wc -l)" -eq "$files" ] || die "the set folder is incomplete"
}

single_curl() { # files, curl options...
  local files=$1
  shift
  rm -rf "$PEER_DIR"
  mkdir -p "$PEER_DIR"
  settle
  local start=$EPOCHREALTIME
  curl -sS --fail "${CURL_TLS[@]}" "$@" --config "$WORK/curl-config.txt"
  elapsed_since "$start"
  [ "$(ls "$PEER_DIR" | wc -l)" -eq "$files" ] || die "curl fetched too few files"
}

# The HTTP versions of the report files' requests the server logged from line $1 on ("HTTP/2.0"
# or "HTTP/1.1", both when mixed); "HTTP/1.1" for the Python test server, which speaks no other.
request_log_lines() {
  if [ "$SERVER_KIND" = nginx ]; then wc -l <"$WORK/run/logs/requests.log"; else echo 0; fi
}
protocols_since() {
  if [ "$SERVER_KIND" != nginx ]; then
    echo "HTTP/1.1"
    return
  fi
  tail -n +"$(($1 + 1))" "$WORK/run/logs/requests.log" | grep "\"uri\":\"/reports/$SET/" |
    sed -n 's/.*"protocol":"\([^"]*\)".*/\1/p' | sort -u | paste -sd+ -
}

separate_curls() {
  rm -rf "$PEER_DIR"
  mkdir -p "$PEER_DIR"
  settle
  local start=$EPOCHREALTIME name
  for name in "${NAMES[@]}"; do
    curl -sS --fail "${CURL_TLS[@]}" -o "$PEER_DIR/$name" "$URL/reports/$SET/$name"
  done
  elapsed_since "$start"
}

# The TCP connections of one run, counted under strace (not timed).
vendaro_connections() {
  rm -rf "$REPORTS" "$SETTINGS"
  set_vendaro_env
  count_connections "${vendaro_env[@]}" "$BIN" --server "$URL" --ca-file "$PKI/root.crt"
}
curl_connections() {
  rm -rf "$PEER_DIR"
  mkdir -p "$PEER_DIR"
  count_connections curl -sS --fail "${CURL_TLS[@]}" --config "$WORK/curl-config.txt"
}

lines=()
details=()
for files in "${SIZES[@]}"; do
  publish_set "$files"
  vendaro_times=() single_times=() http11_times=() parallel_times=() nofsync_times=() separate_times=() loads=()
  rm -f "$WORK"/time.*
  for run in $(seq "$RUNS"); do
    log "$files files: run $run of $RUNS ..."
    settle
    loads+=("$(load_now)")
    vendaro_times+=("$(vendaro_set "$files" /usr/bin/time -v -o "$WORK/time.$run")")
    single_times+=("$(single_curl "$files")")
    http11_times+=("$(single_curl "$files" --http1.1)")
    if [ "$REFERENCES" = 1 ]; then
      VENDARO_EXTRA_ENV=("LD_PRELOAD=$NOFSYNC")
      nofsync_times+=("$(vendaro_set "$files")")
      VENDARO_EXTRA_ENV=()
      parallel_times+=("$(single_curl "$files" --parallel --no-progress-meter)")
    fi
  done
  for run in $(seq "$SEPARATE_RUNS"); do
    log "$files separate curl calls, run $run of $SEPARATE_RUNS ..."
    separate_times+=("$(separate_curls)")
  done
  # The same runs tell which HTTP version each side used.
  before=$(request_log_lines)
  connections="$(vendaro_connections)"
  VENDARO_PROTOCOL=$(protocols_since "$before")
  before=$(request_log_lines)
  connections="$connections / $(curl_connections)"
  CURL_PROTOCOL=$(protocols_since "$before")
  peak_kib=$(highest_peak_rss_kib)
  m_vendaro=$(median "${vendaro_times[@]}")
  m_single=$(median "${single_times[@]}")
  m_http11=$(median "${http11_times[@]}")
  r=$(ratio "$m_vendaro" "$m_single")
  verdict="-"
  [ "$files" -eq "$TARGET_FILES" ] && check verdict at_most "$r" "$TARGET_RATIO"
  per_file=$(awk -v t="$m_vendaro" -v n="$files" 'BEGIN { printf "%.2f", t / n * 1000 }')
  lines+=("$(printf '  %6s  %8s s  %6s ms  %8s s  %5s %-4s  %6s MiB  %-7s  %s' "$files" "$m_vendaro" "$per_file" \
    "$m_single" "$r" "$verdict" "$(mib "$peak_kib")" "$connections" "${loads[*]}")")
  details+=("  $files files: vendaro over $VENDARO_PROTOCOL, curl over $CURL_PROTOCOL")
  details+=("    runs: vendaro ${vendaro_times[*]}; one curl ${single_times[*]}")
  details+=("    one curl --http1.1 $m_http11 s (runs ${http11_times[*]}): ratio $(ratio "$m_vendaro" "$m_http11")")
  [ "$REFERENCES" = 1 ] && details+=("    vendaro without fsync $(median "${nofsync_times[@]}") s")
  [ "$REFERENCES" = 1 ] && details+=("    curl --parallel $(median "${parallel_times[@]}") s")
  [ "$SEPARATE_RUNS" -gt 0 ] && details+=("    one curl call per file $(median "${separate_times[@]}") s")
done

cat <<EOF

Report sets of 20 KiB files against one keep-alive curl fetching them all, median of $RUNS, $(nproc) cores, $(date -u +%Y-%m-%d), server: $SERVER_KIND
   files  vendaro      a file     one curl    ratio       peak RSS    connections  load average before each run
$(printf '%s\n' "${lines[@]}")
  target: ratio <= $TARGET_RATIO at $TARGET_FILES files (connections: vendaro / curl)
$(printf '%s\n' "${details[@]}")
EOF
exit "$FAILED"
