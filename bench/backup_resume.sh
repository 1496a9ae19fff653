#!/usr/bin/env bash
# Benchmark: backup downloads that go on from a kept part after the server cut the connection.
#
#   bench/backup_resume.sh [MIB]    (as root: installs strace, time, curl when missing)
#
# Size in MiB from the argument, else BENCH_BACKUP_MIB, else 1024. A backup of random bytes (in a
# gzip member of stored blocks) is served by tests/support/test_server.py on 127.0.0.1 (TLS,
# client certificate required): the kit's nginx cannot end a body at a chosen offset. Every run
# below goes to that one server, so the full and the resumed downloads pay the same per byte.
#   1. Cut at 90 %: median of BENCH_RUNS (default 3), each round (a) a full download, timed;
#      (b) a run the server cuts at 90 % of the file (the connection closes), which must fail and
#      keep the part; (c) the next run, timed, which must ask for the rest only and finish.
#      Targets: (c)/(a) <= 0.35; peak RSS of (c) <= 16 MiB.
#   2. A line that drops every BENCH_DROP_MIB (default 100) MiB: the server closes every reply
#      after that many body bytes; the command is run again until it reports the backup.
#      Targets: done within 12 runs (at 1024 MiB); body bytes the server sent in all <= 1.1 x the
#      file's size (from the server's log of each reply).
# Exit status: 0 when every target is met, 1 when one is missed, 2 when the set-up failed.
set -euo pipefail
export BENCH_SERVER=test
source "$(dirname "$0")/lib.sh"

MIB=${1:-${BENCH_BACKUP_MIB:-1024}}
DROP_MIB=${BENCH_DROP_MIB:-100}
BACKUP_NAME="bench-nightly.sql.gz"
TARGET_RESUME_RATIO=0.35
TARGET_RSS_KIB=$((16 * 1024))
TARGET_RUNS=12
TARGET_BYTES_FACTOR=1.1

setup_backup_bench

BACKUP_PATH="/backup/$BACKUP_NAME"
PART="$FOLDER/.$BACKUP_NAME.download"

set_rule() { # JSON rule for the backup's path, or nothing for none
  if [ $# -gt 0 ]; then
    printf '{"%s": %s}\n' "$BACKUP_PATH" "$1" >"$CONTROL/rules.json"
  else
    echo '{}' >"$CONTROL/rules.json"
  fi
}

# A fresh start: no backup, no kept part, no record of an earlier run.
clean_home() { rm -rf "$FOLDER" "$SETTINGS"; }

log_lines() { wc -l <"$CONTROL/requests.log"; }

# What the server logged for the backup's path after line $1: "<requests> <body bytes> <ranges>".
backup_traffic_since() {
  python3 - "$CONTROL/requests.log" "$1" "$BACKUP_PATH" <<'EOF'
import json, sys
requests, sent, ranges = 0, 0, []
with open(sys.argv[1], encoding="utf-8") as log:
    for number, line in enumerate(log, 1):
        if number <= int(sys.argv[2]):
            continue
        record = json.loads(line)
        if record.get("path") != sys.argv[3]:
            continue
        if record.get("type") == "request":
            requests += 1
            ranges.append(record.get("range") or "-")
        elif record.get("type") == "reply":
            sent += record.get("bodyBytes", 0)
print(requests, sent, ",".join(ranges))
EOF
}

vendaro_once() { # [wrapper...]: one run, its exit status; output in $WORK/vendaro.out
  set_vendaro_env
  "$@" "${vendaro_env[@]}" "$BIN" --server "$URL" --ca-file "$PKI/root.crt" >"$WORK/vendaro.out" 2>&1
}

downloaded() { grep -q "Backup heruntergeladen und geprüft" "$WORK/vendaro.out"; }

timed_download() { # time file: a run that must finish the download; its wall time
  settle
  local start=$EPOCHREALTIME
  vendaro_once /usr/bin/time -v -o "$1" || die "the run failed: $(cat "$WORK/vendaro.out")"
  elapsed_since "$start"
  downloaded || die "no download: $(cat "$WORK/vendaro.out")"
}

log "Writing a backup of $MIB MiB of random bytes ..."
publish_random_backup "$MIB"
CUT=$((SIZE * 9 / 10))

full_times=() resume_times=() loads=() resume_traffic=""
rm -f "$WORK"/time.*
for run in $(seq "$RUNS"); do
  log "cut at 90 %: round $run of $RUNS ..."
  loads+=("$(load_now)")
  clean_home
  set_rule
  full_times+=("$(timed_download "$WORK/time.full.$run")")

  clean_home
  set_rule "{\"cutAt\": $CUT}"
  if vendaro_once; then
    die "the run the server cut reported success: $(cat "$WORK/vendaro.out")"
  fi
  [ -f "$PART" ] || die "no kept part after the cut: $(ls -A "$FOLDER")"
  kept=$(stat -c %s "$PART")
  [ "$kept" -eq "$CUT" ] || die "the kept part has $kept bytes, the server sent $CUT"

  set_rule
  mark=$(log_lines)
  resume_times+=("$(timed_download "$WORK/time.$run")")
  read -r requests sent ranges < <(backup_traffic_since "$mark")
  if [ "$ranges" != "bytes=$CUT-" ] || [ "$sent" -ne $((SIZE - CUT)) ]; then
    die "the resumed run asked for $ranges ($requests requests) and got $sent bytes; expected the last $((SIZE - CUT))"
  fi
  [ ! -e "$PART" ] || die "the part is still there after the resumed run"
  cmp -s "$DEST" "$DOCROOT/backup/$BACKUP_NAME" || die "the resumed backup differs from the served one"
  resume_traffic="$requests request ($ranges), $sent body bytes"
done
m_full=$(median "${full_times[@]}")
m_resume=$(median "${resume_times[@]}")
r_resume=$(ratio "$m_resume" "$m_full")
resume_peak=$(highest_peak_rss_kib)
full_peak=$(highest_peak_rss_kib time.full.)
check v_resume at_most "$r_resume" "$TARGET_RESUME_RATIO"
check v_rss test "$resume_peak" -le "$TARGET_RSS_KIB"

log "A line that drops every $DROP_MIB MiB ..."
clean_home
set_rule "{\"truncateAfter\": $((DROP_MIB * 1024 * 1024))}"
settle
drop_load=$(load_now)
mark=$(log_lines)
drop_runs=0 drop_done=0 drop_failures=0
start=$EPOCHREALTIME
# Twice the target, so that a miss shows its true count rather than stopping at the limit.
while [ "$drop_runs" -lt $((TARGET_RUNS * 2)) ]; do
  drop_runs=$((drop_runs + 1))
  if vendaro_once && downloaded; then
    drop_done=1
    break
  fi
  drop_failures=$((drop_failures + 1))
done
drop_time=$(elapsed_since "$start")
set_rule
read -r drop_requests drop_sent _ < <(backup_traffic_since "$mark")
[ "$drop_done" = 1 ] || die "not downloaded after $drop_runs runs: $(cat "$WORK/vendaro.out")"
cmp -s "$DEST" "$DOCROOT/backup/$BACKUP_NAME" || die "the backup downloaded in pieces differs from the served one"
drop_factor=$(ratio "$drop_sent" "$SIZE")
if [ "$MIB" -ge 1024 ]; then
  check v_runs test "$drop_runs" -le "$TARGET_RUNS"
else
  v_runs="-"
fi
check v_bytes at_most "$drop_factor" "$TARGET_BYTES_FACTOR"

cat <<EOF

Resumed backup downloads, $(mib $((SIZE / 1024))) MiB of random bytes, server: test_server.py, $(nproc) cores, $(date -u +%Y-%m-%d)
Cut at 90 % ($CUT bytes kept), median of $RUNS rounds:
  full download                           $m_full s  (peak RSS $(mib "$full_peak") MiB)
  the next run after the cut              $m_resume s
    ratio $r_resume (target <= $TARGET_RESUME_RATIO)  $v_resume
  peak RSS of the resumed runs            $(mib "$resume_peak") MiB  (target <= $((TARGET_RSS_KIB / 1024)) MiB)  $v_rss
  resumed run's traffic                   $resume_traffic
  runs: full ${full_times[*]}; resumed ${resume_times[*]}
  load average before each round: ${loads[*]}
Line dropped every $DROP_MIB MiB:
  runs until the backup was there         $drop_runs ($drop_failures cut)  (target <= $TARGET_RUNS at 1024 MiB)  $v_runs
  body bytes sent in all                  $drop_sent in $drop_requests requests, $drop_factor x the size (target <= $TARGET_BYTES_FACTOR)  $v_bytes
  wall time of all runs                   $drop_time s; load average before: $drop_load
EOF
exit "$FAILED"
