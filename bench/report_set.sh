#!/usr/bin/env bash
# Benchmark: a report set of many small files, vendaro-backup-sync against one curl process.
#
#   bench/report_set.sh                 (as root: installs strace, time, curl when missing)
#
# Serves a report set of BENCH_REPORT_FILES (default 500) CSV files of 20 KiB each from the
# HTTPS test server with client-certificate checking on 127.0.0.1, plus a small backup that is
# already installed (so the backup run is one request and a hash of a few KiB), and measures,
# median of BENCH_RUNS (default 3), every run the whole set:
#   (a) vendaro-backup-sync: both manifests, then every file downloaded one after another,
#       each checked for size and SHA-256 and stamped, then the set installed;
#   (b) ONE curl process fetching the same URLs over one connection (--config with url/output
#       pairs);
#   (c) for scale, one curl process per file (a TLS handshake each); BENCH_SEPARATE_RUNS runs
#       (default 1: it takes a minute or more; 0 leaves it out);
#   (d) vendaro-backup-sync with fsync turned into a no-op (LD_PRELOAD), to show what flushing
#       the set and the settings to disk costs; reference only.
# Exit status: 0 when the target is met, 1 when it is missed, 2 when the set-up failed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

FILES=${BENCH_REPORT_FILES:-500}
FILE_BYTES=$((20 * 1024))
SEPARATE_RUNS=${BENCH_SEPARATE_RUNS:-1}
SET="20261206-221500"
SET_FOLDER="2026-12-06_2215" # the folder name the program gives this set
BACKUP_NAME="bench-small.sql.gz"
TARGET_RATIO=1.5

install_tools
build_release
make_workdir
make_pki

log "Writing $FILES report files of $FILE_BYTES bytes ..."
mkdir -p "$DOCROOT/backup" "$DOCROOT/reports/$SET" "$HOME_DIR/Downloads/vendaro_backup"
python3 - "$DOCROOT" "$SET" "$FILES" "$FILE_BYTES" "$BACKUP_NAME" <<'EOF'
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
data = os.urandom(4096)
with open(os.path.join(docroot, "backup", backup), "wb") as out:
    out.write(data)
with open(os.path.join(docroot, "backup", "manifest.json"), "w") as out:
    json.dump({"filename": backup, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data),
               "created": "2026-12-06T22:15:00Z"}, out)
EOF
# Already installed: without settings the program finds it by its digest, with one request.
cp "$DOCROOT/backup/$BACKUP_NAME" "$HOME_DIR/Downloads/vendaro_backup/"

start_server
LOAD_AT_START=$(cut -d" " -f1 /proc/loadavg) # other work on the machine skews every figure
make_nofsync_shim
SETTINGS="$HOME_DIR/.config/de.vendaro.Backup/settings.json"
REPORTS="$HOME_DIR/Downloads/Berichte"
PEER_DIR="$WORK/peer"
mkdir -p "$PEER_DIR"
mapfile -t NAMES < <(ls "$DOCROOT/reports/$SET")
for name in "${NAMES[@]}"; do
  printf 'url = "%s/reports/%s/%s"\noutput = "%s/%s"\n' "$URL" "$SET" "$name" "$PEER_DIR" "$name"
done >"$WORK/curl-config.txt"
CURL_TLS=(--cacert "$PKI/root.crt" --cert "$PKI/client.pem" --key "$PKI/client.key")

connections() { grep -c '"type": "connection"' "$CONTROL/requests.log" || true; }

vendaro_set() { # extra environment...
  rm -rf "$REPORTS" "$SETTINGS"
  settle
  VENDARO_EXTRA_ENV=("$@")
  local start=$EPOCHREALTIME
  run_vendaro
  elapsed_since "$start"
  VENDARO_EXTRA_ENV=()
  grep -q "Backup ist aktuell" "$WORK/vendaro.out" || die "backup not up to date: $(cat "$WORK/vendaro.out")"
  grep -q "Bericht heruntergeladen und geprüft: .*($FILES Dateien)" "$WORK/vendaro.out" ||
    die "no report set: $(cat "$WORK/vendaro.out")"
  [ "$(ls "$REPORTS/$SET_FOLDER" | wc -l)" -eq "$FILES" ] || die "the set folder is incomplete"
}

single_curl() {
  rm -rf "$PEER_DIR"
  mkdir -p "$PEER_DIR"
  settle
  local start=$EPOCHREALTIME
  curl -sS --fail "${CURL_TLS[@]}" --config "$WORK/curl-config.txt"
  elapsed_since "$start"
  [ "$(ls "$PEER_DIR" | wc -l)" -eq "$FILES" ] || die "curl fetched too few files"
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

vendaro_times=() single_times=() separate_times=() nofsync_times=()
c0=$(connections)
for run in $(seq "$RUNS"); do
  log "Run $run of $RUNS ..."
  vendaro_times+=("$(vendaro_set)")
  c1=$(connections)
  single_times+=("$(single_curl)")
  if [ "$run" -eq 1 ]; then
    vendaro_connections=$((c1 - c0))
    single_connections=$(($(connections) - c1))
  fi
  nofsync_times+=("$(vendaro_set "LD_PRELOAD=$NOFSYNC")")
done
for run in $(seq "$SEPARATE_RUNS"); do
  log "$FILES separate curl calls, run $run of $SEPARATE_RUNS ..."
  separate_times+=("$(separate_curls)")
done

m_vendaro=$(median "${vendaro_times[@]}")
m_single=$(median "${single_times[@]}")
m_nofsync=$(median "${nofsync_times[@]}")
fsync_cost=$(awk -v a="$m_vendaro" -v b="$m_nofsync" 'BEGIN { printf "%.3f", a - b }')
r_single=$(ratio "$m_vendaro" "$m_single")
separate_line="left out (BENCH_SEPARATE_RUNS=0)" r_separate="-"
if [ "$SEPARATE_RUNS" -gt 0 ]; then
  m_separate=$(median "${separate_times[@]}")
  r_separate=$(ratio "$m_vendaro" "$m_separate")
  separate_line="$m_separate s  (median of $SEPARATE_RUNS; runs: ${separate_times[*]})"
fi
per_file=$(awk -v t="$m_vendaro" -v n="$FILES" 'BEGIN { printf "%.2f", t / n * 1000 }')
check v_ratio at_most "$r_single" "$TARGET_RATIO"

cat <<EOF

Report set: $FILES files of $FILE_BYTES bytes, median of $RUNS, $(nproc) cores, $(date -u +%Y-%m-%d), load average at the start $LOAD_AT_START
  (a) vendaro-backup-sync                 ${m_vendaro} s  ($per_file ms a file; runs: ${vendaro_times[*]}; TLS connections: $vendaro_connections)
  (b) one curl, all URLs                  ${m_single} s  (runs: ${single_times[*]}; TLS connections: $single_connections)
  (c) one curl call per file              $separate_line
  (d) vendaro-backup-sync without fsync   ${m_nofsync} s  (reference; flushing set and settings costs ${fsync_cost} s)
  ratio vendaro / one curl                ${r_single}  (target <= $TARGET_RATIO)  $v_ratio
  ratio vendaro / separate curl calls     ${r_separate}  (reference)
EOF
exit "$FAILED"
