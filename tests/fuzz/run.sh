#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, starting from a
# copy of its seed corpus (corpus/<target>/, never written to). Any crash, leak, timeout or
# sanitizer report fails the script; the input that caused it is kept in the work folder.
#
#   tests/fuzz/run.sh [--short] [--build DIR] [--seconds N]
#
# --short: a few seconds per target (CI); default: 5 minutes per target.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/fuzz
seconds=300
while [ $# -gt 0 ]; do
  case "$1" in
    --short) seconds=5 ;;
    --build) build="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    *) echo "usage: tests/fuzz/run.sh [--short] [--build DIR] [--seconds N]" >&2; exit 2 ;;
  esac
  shift
done

targets=(FuzzBackupManifest FuzzReportManifest FuzzRecordList FuzzSettingsFile)
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

work="$build/fuzz-work"
mkdir -p "$work"
# The settings target writes its files here: in memory where there is a tmpfs.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}" )/vendaro-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export VENDARO_FUZZ_SCRATCH="$scratch"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
total_runs=0
for target in "${targets[@]}"; do
  corpus="$work/$target"
  mkdir -p "$corpus"
  log="$work/$target.log"
  if "$build/tests/fuzz/$target" "$corpus" "tests/fuzz/corpus/$target" -max_total_time="$seconds" \
      -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target-" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    total_runs=$((total_runs + ${runs:-0}))
    echo "$target: ${runs:-?} inputs in ${seconds} s, corpus $(ls "$corpus" | wc -l) files, no finding"
  else
    failed=$((failed + 1))
    echo "$target: FAILED, see $log"
    grep -E "ERROR|SUMMARY|runtime error|deadly signal" "$log" | head -5 || true
  fi
done
echo "Fuzzing: ${#targets[@]} targets, $total_runs inputs, $failed with findings"
[ "$failed" -eq 0 ]
