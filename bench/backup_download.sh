#!/usr/bin/env bash
# Benchmark: backup downloads by vendaro-backup-sync against curl + openssl in the same run,
# one line per backup size, so that linear time and flat memory can be seen.
#
#   bench/backup_download.sh [MIB...]    (as root: installs strace, time, curl, nginx when missing)
#
# Sizes in MiB from the arguments, else BENCH_BACKUP_MIB, else "256 1024 4096". For each size a
# backup of random bytes (in a gzip member of stored blocks) is served by the kit's nginx on 127.0.0.1 (TLS, client certificate
# required; BENCH_SERVER=test: the Python test server) and measured, median of BENCH_RUNS
# (default 3), every run a full download, the two in turn:
#   (a) vendaro-backup-sync: manifest, download with the digest following it through the file,
#       size + SHA-256 check, fsync, rename, then the (empty) report manifest;
#   (b) curl -o tmp URL && openssl dgst -sha256 tmp (compared) && mv tmp dest.
# With BENCH_REFERENCES=1 also, for reference: (c) the same with sha256sum, and (d)
# vendaro-backup-sync with fsync turned into a no-op (LD_PRELOAD), to show what the durable
# install costs.
# Then the hourly case twice, the backup present and recorded (timed, then under strace): each
# run must make exactly one backup request, and the traced one must not open the backup file.
# Then a compressible dump: about BENCH_DUMP_MIB (default 1024) MiB of gzip made from SQL-like
# text (about 6:1; members of about 20 MiB, concatenated), measured the same way against
#   (e) curl -o tmp URL && gzip -t tmp && openssl dgst -sha256 tmp (compared) && mv tmp dest,
# since the program tests the gzip stream of every download beside its digest; and
#   (f) vendaro-backup-sync --verify dest against gzip -t dest (the file in the page cache).
# Targets: ratio (a)/(b) <= 0.85 at 1024 MiB; peak RSS of (a) <= 16 MiB at every size and for the
# dump; ratio (a)/(e) <= 0.75; ratio (f) <= 0.5 (ISA-L's inflate; 1.0 would do for zlib's).
# Exit status: 0 when every target is met, 1 when one is missed, 2 when the set-up failed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

if [ $# -gt 0 ]; then
  SIZES=("$@")
else
  read -r -a SIZES <<<"${BENCH_BACKUP_MIB:-256 1024 4096}"
fi
REFERENCES=${BENCH_REFERENCES:-0}
BACKUP_NAME="bench-nightly.sql.gz"
TARGET_RATIO=0.85
TARGET_RATIO_MIB=1024
TARGET_RSS_KIB=$((16 * 1024))
DUMP_MIB=${BENCH_DUMP_MIB:-1024}
TARGET_DUMP_RATIO=0.75
TARGET_VERIFY_RATIO=0.5

setup_backup_bench
make_nofsync_shim

BACKUP_URL="$URL/backup/$BACKUP_NAME"
PEER_DIR="$WORK/peer"
mkdir -p "$PEER_DIR"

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

lines=()
details=()
for mib in "${SIZES[@]}"; do
  log "Writing a backup of $mib MiB of random bytes ..."
  publish_random_backup "$mib"
  vendaro_times=() openssl_times=() sha256sum_times=() nofsync_times=() loads=()
  rm -f "$WORK"/time.*
  for run in $(seq "$RUNS"); do
    log "$mib MiB: run $run of $RUNS ..."
    settle
    loads+=("$(load_now)")
    vendaro_times+=("$(vendaro_download "$WORK/time.$run")")
    openssl_times+=("$(peer_download openssl)")
    if [ "$REFERENCES" = 1 ]; then
      sha256sum_times+=("$(peer_download sha256sum)")
      nofsync_times+=("$(vendaro_download "$WORK/time.nofsync.$run" "LD_PRELOAD=$NOFSYNC")")
    fi
  done
  peak_kib=$(highest_peak_rss_kib)
  m_vendaro=$(median "${vendaro_times[@]}")
  m_openssl=$(median "${openssl_times[@]}")
  r=$(ratio "$m_vendaro" "$m_openssl")
  verdict_rss=PASS verdict_ratio="-"
  [ "$peak_kib" -le "$TARGET_RSS_KIB" ] || {
    verdict_rss=FAIL
    FAILED=1
  }
  if [ "$mib" -eq "$TARGET_RATIO_MIB" ]; then
    check verdict_ratio at_most "$r" "$TARGET_RATIO"
  fi
  lines+=("$(printf '  %6s MiB  %8s s  %8s s  %5s %-4s  %6s MiB %-4s  %s' "$mib" "$m_vendaro" "$m_openssl" "$r" \
    "$verdict_ratio" "$(mib "$peak_kib")" "$verdict_rss" "${loads[*]}")")
  details+=("  $mib MiB runs: vendaro ${vendaro_times[*]}; openssl pipeline ${openssl_times[*]}")
  if [ "$REFERENCES" = 1 ]; then
    m_nofsync=$(median "${nofsync_times[@]}")
    details+=("    references: curl + sha256sum + mv $(median "${sha256sum_times[@]}") s; vendaro without flushes $m_nofsync s")
  fi
done

# The hourly case: the last run (a) left the backup and the settings behind.
log "Up-to-date runs ..."
settle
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
check v_requests test "$uptodate_requests" -eq 1 -a "$strace_requests" -eq 1
check v_opened test "$opened" -eq 0

publish_dump() { # MiB: SQL-like text gzipped, members repeated to the size; $SHA and $SIZE
  local member="$WORK/member.gz" file="$DOCROOT/backup/$BACKUP_NAME"
  python3 - 134217728 <<'EOF' | gzip -6 >"$member"
import random, sys
size, rng, out = int(sys.argv[1]), random.Random(7), sys.stdout.buffer
names = ["Müller", "Schmidt", "Schneider", "Fischer", "Weber", "Meyer", "Wagner", "Becker", "Schulz", "Hoffmann",
         "Koch", "Richter", "Klein", "Wolf", "Neumann", "Schwarz", "Zimmermann", "Braun", "Krüger", "Hofmann"]
first = ["Anna", "Paul", "Lena", "Jonas", "Marie", "Felix", "Sophie", "Lukas", "Emma", "Leon", "Mia", "Ben"]
out.write(b"--\n-- PostgreSQL database dump\n--\n\n"
          b"COPY public.tickets (id, event_id, seat, price, sold_at, buyer, email, state, till) FROM stdin;\n")
written, i, lines = 0, 1, []
while written < size:
    f, n = rng.choice(first), rng.choice(names)
    lines.append("%d\t%d\tR%d-S%d\t%s\t2026-11-%02d %02d:%02d:%02d\t%s, %s\t%s.%s@example.de\tverkauft\tKasse %d\t%d\n" % (
        i, 1000 + i // 5000, rng.randrange(1, 60), rng.randrange(1, 80), rng.choice(("19.90", "29.90", "49.00", "12.50")),
        1 + (i // 200000) % 28, (i // 8000) % 24, (i // 140) % 60, rng.randrange(60), n, f, f.lower(), n.lower(),
        rng.randrange(1, 4), rng.randrange(1000, 9999)))
    i += 1
    if len(lines) == 4096:
        block = "".join(lines).encode()
        out.write(block)
        written += len(block)
        lines = []
out.write(b"\\.\n\n--\n-- PostgreSQL database dump complete\n--\n\n")
EOF
  local member_bytes copies
  member_bytes=$(stat -c %s "$member")
  copies=$((($1 * 1024 * 1024 + member_bytes - 1) / member_bytes))
  rm -f "$file"
  for _ in $(seq "$copies"); do cat "$member"; done >"$file"
  SHA=$(openssl dgst -sha256 -r "$file" | cut -d" " -f1)
  SIZE=$(stat -c %s "$file")
  DUMP_RATIO_TEXT=$(awk -v m="$member_bytes" 'BEGIN { printf "%.1f", 134217728 / m }')
  write_backup_manifest
}

peer_download_tested() { # curl -o, gzip -t, openssl dgst -sha256, mv
  local tmp="$PEER_DIR/.$BACKUP_NAME.tmp" dest="$PEER_DIR/$BACKUP_NAME" digest
  rm -f "$tmp" "$dest"
  settle
  local start=$EPOCHREALTIME
  curl -sS --fail --cacert "$PKI/root.crt" --cert "$PKI/client.pem" --key "$PKI/client.key" -o "$tmp" "$BACKUP_URL"
  gzip -t "$tmp" || die "gzip -t failed"
  digest=$(openssl dgst -sha256 -r "$tmp")
  [ "${digest%% *}" = "$SHA" ] || die "openssl: digest differs"
  mv "$tmp" "$dest"
  elapsed_since "$start"
  rm -f "$dest"
}

timed() { # command...: its wall time
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || die "failed: $*"
  elapsed_since "$start"
}

# The compressible dump, after the up-to-date runs (they need the last random backup).
log "Writing a compressible dump of about $DUMP_MIB MiB ..."
publish_dump "$DUMP_MIB"
dump_times=() tested_times=() verify_times=() gzip_times=() dump_loads=()
rm -f "$WORK"/time.dump.*
for run in $(seq "$RUNS"); do
  log "dump: run $run of $RUNS ..."
  settle
  dump_loads+=("$(load_now)")
  dump_times+=("$(vendaro_download "$WORK/time.dump.$run")")
  grep -q "lesbar, vollständig" "$WORK/vendaro.out" || die "dump not found readable: $(cat "$WORK/vendaro.out")"
  tested_times+=("$(peer_download_tested)")
  set_vendaro_env
  verify_times+=("$(timed "${vendaro_env[@]}" "$BIN" --verify "$DEST")")
  gzip_times+=("$(timed gzip -t "$DEST")")
done
dump_peak=$(highest_peak_rss_kib time.dump.)
m_dump=$(median "${dump_times[@]}")
m_tested=$(median "${tested_times[@]}")
m_verify=$(median "${verify_times[@]}")
m_gzip=$(median "${gzip_times[@]}")
r_dump=$(ratio "$m_dump" "$m_tested")
r_verify=$(ratio "$m_verify" "$m_gzip")
check v_dump at_most "$r_dump" "$TARGET_DUMP_RATIO"
check v_verify at_most "$r_verify" "$TARGET_VERIFY_RATIO"
check v_dump_rss test "$dump_peak" -le "$TARGET_RSS_KIB"

cat <<EOF

Backup download against curl -o + openssl dgst -sha256 + mv, median of $RUNS, $(nproc) cores, $(date -u +%Y-%m-%d), server: $SERVER_KIND
      size  vendaro      peer         ratio        peak RSS        load average before each run
$(printf '%s\n' "${lines[@]}")
  targets: ratio <= $TARGET_RATIO at $TARGET_RATIO_MIB MiB; peak RSS <= $((TARGET_RSS_KIB / 1024)) MiB at every size
$(printf '%s\n' "${details[@]}")
  up-to-date run                          ${uptodate_time} s
    backup requests                       $uptodate_requests, under strace $strace_requests  (target 1)  $v_requests
    backup file opened                    $opened times  (target 0)  $v_opened

Compressible dump: $(mib $((SIZE / 1024))) MiB of gzip, SQL-like text about $DUMP_RATIO_TEXT:1, median of $RUNS
  download, digest and gzip test: vendaro $m_dump s, curl + gzip -t + openssl + mv $m_tested s
    ratio $r_dump (target <= $TARGET_DUMP_RATIO)  $v_dump
  peak RSS of vendaro                     $(mib "$dump_peak") MiB  (target <= $((TARGET_RSS_KIB / 1024)) MiB)  $v_dump_rss
  --verify $m_verify s, gzip -t $m_gzip s, ratio $r_verify (target <= $TARGET_VERIFY_RATIO)  $v_verify
  runs: vendaro ${dump_times[*]}; peer ${tested_times[*]}; --verify ${verify_times[*]}; gzip -t ${gzip_times[*]}
  load average before each run: ${dump_loads[*]}
EOF
exit "$FAILED"
