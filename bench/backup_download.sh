#!/usr/bin/env bash
# Benchmark: one backup download by vendaro-backup-sync against curl + openssl in the same run.
#
#   bench/backup_download.sh            (as root: installs strace, time, curl when missing)
#
# Serves a backup of random bytes (BENCH_BACKUP_MIB, default 2048) from the HTTPS test server
# with client-certificate checking on 127.0.0.1 and measures, median of BENCH_RUNS (default 3),
# every run a full download:
#   (a) vendaro-backup-sync: manifest, download, size + SHA-256 check, fsync, rename, then the
#       (empty) report manifest;
#   (b) curl -o tmp URL && openssl dgst -sha256 tmp (compared) && mv tmp dest;
#   (c) the same with sha256sum, for reference;
#   (d) vendaro-backup-sync with fsync turned into a no-op (LD_PRELOAD), to show what the
#       durable install costs; reference only.
# Then the hourly case twice, the backup present and recorded (timed, then under strace): each
# run must make exactly one backup request, and the traced one must not open the backup file.
# Exit status: 0 when every target is met, 1 when one is missed, 2 when the set-up failed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

BACKUP_MIB=${BENCH_BACKUP_MIB:-2048}
BACKUP_NAME="bench-nightly.sql.gz"
TARGET_RATIO=1.0
TARGET_RSS_KIB=$((32 * 1024))

install_tools
build_release
make_workdir
make_pki

log "Writing a backup of $BACKUP_MIB MiB of random bytes ..."
mkdir -p "$DOCROOT/backup" "$DOCROOT/reports"
SHA=$(python3 - "$DOCROOT/backup/$BACKUP_NAME" "$BACKUP_MIB" <<'EOF'
import hashlib, os, sys
digest = hashlib.sha256()
with open(sys.argv[1], "wb") as out:
    for _ in range(int(sys.argv[2])):
        chunk = os.urandom(1 << 20)
        digest.update(chunk)
        out.write(chunk)
print(digest.hexdigest())
EOF
)
SIZE=$((BACKUP_MIB * 1024 * 1024))
printf '{"filename":"%s","sha256":"%s","size":%d,"created":"2026-12-06T22:15:00Z"}\n' \
  "$BACKUP_NAME" "$SHA" "$SIZE" >"$DOCROOT/backup/manifest.json"
echo '{"set":"20261206-221500","created":"2026-12-06T22:15:00Z","files":[]}' >"$DOCROOT/reports/manifest.json"

start_server
LOAD_AT_START=$(cut -d" " -f1 /proc/loadavg) # other work on the machine skews every figure
BACKUP_URL="$URL/backup/$BACKUP_NAME"
DEST="$HOME_DIR/Downloads/vendaro_backup/$BACKUP_NAME"
SETTINGS="$HOME_DIR/.config/de.vendaro.Backup/settings.json"
PEER_DIR="$WORK/peer"
mkdir -p "$PEER_DIR"

make_nofsync_shim

vendaro_download() { # time file, extra environment...
  local timefile=$1
  shift
  rm -f "$DEST" "$SETTINGS"
  settle
  VENDARO_EXTRA_ENV=("$@")
  local start=$EPOCHREALTIME
  run_vendaro /usr/bin/time -v -o "$timefile"
  elapsed_since "$start"
  VENDARO_EXTRA_ENV=()
  grep -q "Backup heruntergeladen und geprüft" "$WORK/vendaro.out" || die "no download: $(cat "$WORK/vendaro.out")"
}

peer_download() { # digest command: openssl or sha256sum
  local tmp="$PEER_DIR/.$BACKUP_NAME.tmp" dest="$PEER_DIR/$BACKUP_NAME" digest
  rm -f "$tmp" "$dest"
  settle
  local start=$EPOCHREALTIME
  curl -sS --fail --cacert "$PKI/root.crt" --cert "$PKI/client.pem" --key "$PKI/client.key" -o "$tmp" "$BACKUP_URL"
  if [ "$1" = openssl ]; then
    digest=$(openssl dgst -sha256 -r "$tmp")
  else
    digest=$(sha256sum "$tmp")
  fi
  [ "${digest%% *}" = "$SHA" ] || die "$1: digest differs"
  mv "$tmp" "$dest"
  elapsed_since "$start"
  rm -f "$dest"
}

vendaro_times=() openssl_times=() sha256sum_times=() nofsync_times=()
for run in $(seq "$RUNS"); do
  log "Run $run of $RUNS ..."
  vendaro_times+=("$(vendaro_download "$WORK/time.$run")")
  openssl_times+=("$(peer_download openssl)")
  sha256sum_times+=("$(peer_download sha256sum)")
  nofsync_times+=("$(vendaro_download "$WORK/time.nofsync.$run" "LD_PRELOAD=$NOFSYNC")")
done

# The hourly case: the last run (d) left the backup and the settings behind. Its record is
# the same as after a normal run; only the file's flush was skipped.
log "Up-to-date runs ..."
settle # run (d) left its backup unflushed; the flushes of this run must not wait for it
before=$(count_requests /backup/)
start=$EPOCHREALTIME
run_vendaro
uptodate_time=$(elapsed_since "$start")
grep -q "Backup ist aktuell" "$WORK/vendaro.out" || die "not up to date: $(cat "$WORK/vendaro.out")"
middle=$(count_requests /backup/)
run_vendaro strace -f -qq -e trace=openat,open,open_by_handle_at -o "$WORK/strace.txt"
after=$(count_requests /backup/)
uptodate_requests=$((middle - before))
strace_requests=$((after - middle))
# Opening the folder is fine; opening the backup (by absolute or relative path) is not.
opened=$(grep -cE "\"([^\"]*/)?$BACKUP_NAME\"" "$WORK/strace.txt" || true)
[ "$(grep -c openat "$WORK/strace.txt")" -gt 0 ] || die "strace recorded nothing"

peak_kib=0
for file in "$WORK"/time.[0-9]*; do
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$file")
  [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
done

m_vendaro=$(median "${vendaro_times[@]}")
m_openssl=$(median "${openssl_times[@]}")
m_sha256sum=$(median "${sha256sum_times[@]}")
m_nofsync=$(median "${nofsync_times[@]}")
r_openssl=$(ratio "$m_vendaro" "$m_openssl")
r_sha256sum=$(ratio "$m_vendaro" "$m_sha256sum")
fsync_cost=$(awk -v a="$m_vendaro" -v b="$m_nofsync" 'BEGIN { printf "%.3f", a - b }')
check v_ratio at_most "$r_openssl" "$TARGET_RATIO"
check v_rss test "$peak_kib" -le "$TARGET_RSS_KIB"
check v_requests test "$uptodate_requests" -eq 1 -a "$strace_requests" -eq 1
check v_opened test "$opened" -eq 0
rate=$(awk -v s="$SIZE" -v t="$m_vendaro" 'BEGIN { printf "%.0f", s / t / 1048576 }')

cat <<EOF

Backup download: $BACKUP_MIB MiB, median of $RUNS, $(nproc) cores, $(date -u +%Y-%m-%d), load average at the start $LOAD_AT_START
  (a) vendaro-backup-sync                 ${m_vendaro} s  ($rate MiB/s; runs: ${vendaro_times[*]})
  (b) curl + openssl dgst + mv            ${m_openssl} s  (runs: ${openssl_times[*]})
  (c) curl + sha256sum + mv               ${m_sha256sum} s  (runs: ${sha256sum_times[*]})
  (d) vendaro-backup-sync without fsync   ${m_nofsync} s  (reference; fsync of the backup costs ${fsync_cost} s)
  ratio vendaro / openssl pipeline        ${r_openssl}  (target <= $TARGET_RATIO)  $v_ratio
  ratio vendaro / sha256sum pipeline      ${r_sha256sum}  (reference)
  peak RSS vendaro-backup-sync            $(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB  (target <= 32 MiB)  $v_rss
  up-to-date run                          ${uptodate_time} s
    backup requests                       $uptodate_requests, under strace $strace_requests  (target 1)  $v_requests
    backup file opened                    $opened times  (target 0)  $v_opened
EOF
exit "$FAILED"
