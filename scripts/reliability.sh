#!/usr/bin/env bash
# Runs every reliability suite and prints their figures:
#
#   1. the fault suite: every request of a run failing in every way (tests/reliability);
#   2. crash consistency: the sync command killed with SIGKILL at random moments;
#   3. the soak: a thousand runs in one process, memory and descriptors level;
#   4. the fuzz targets under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/reliability.sh [--short] [--build DIR] [--fuzz-build DIR]
#
# Full forms by default (about 30 minutes on 8 cores); --short runs the forms CI runs (a few
# minutes). Every suite runs even when an earlier one failed; the exit status says whether
# all passed.
set -euo pipefail
cd "$(dirname "$0")/.."

short=0
build=build/release
fuzz_build=build/fuzz
while [ $# -gt 0 ]; do
  case "$1" in
    --short) short=1 ;;
    --build) build="$2"; shift ;;
    --fuzz-build) fuzz_build="$2"; shift ;;
    *) echo "usage: scripts/reliability.sh [--short] [--build DIR] [--fuzz-build DIR]" >&2; exit 2 ;;
  esac
  shift
done
flag=()
[ "$short" -eq 1 ] && flag=(--short)

scripts/install-deps.sh
jobs=$(nproc)
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target reliability_tests reliability_soak reliability_pki vendaro-backup-sync

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
results=()
failed=0
record() { # name, status, figures
  if [ "$2" -eq 0 ]; then results+=("PASSED  $1: $3"); else results+=("FAILED  $1: $3"); failed=1; fi
}

echo "== Fault suite"
# Each table runs in a process of its own, all at once; each case in a child process.
suite="$build/tests/reliability/reliability_tests"
tables=$("$suite" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  [^ ]/ && $1 !~ /^DISABLED_/ {print suite $1}')
pids=()
for table in $tables; do
  "$suite" --gtest_filter="$table" >"$logs/$table.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for table in $tables; do
  grep -E "^\[  (FAILED|PASSED|     OK) \]|Failure|Fault suite:" "$logs/$table.log" | grep -v "^\[  PASSED" || true
done
figures=$(cat "$logs"/FaultSuite.*.log | awk '/^Fault suite:/ {t+=$3; l+=$6; c+=$11; h+=$13; f+=$15}
  END {printf "%d cases tried, %d lost or corrupted data, %d crashes, %d hung, %d failed checks", t, l, c, h, f}')
echo "$figures"
record "fault suite" "$status" "$figures"

echo "== Crash consistency"
status=0
python3 tests/reliability/crash_consistency.py --build "$build" "${flag[@]}" | tee "$logs/crash.log" || status=1
record "crash consistency" "$status" "$(grep '^Crash consistency:' "$logs/crash.log" | sed 's/^Crash consistency: //')"

echo "== Soak"
status=0
runs=1000
[ "$short" -eq 1 ] && runs=100
"$build/tests/reliability/reliability_soak" --runs "$runs" | tee "$logs/soak.log" || status=1
record "soak" "$status" "$(grep '^Soak:' "$logs/soak.log" | sed 's/^Soak: //')"

echo "== Fuzzing"
status=0
tests/fuzz/run.sh "${flag[@]}" --build "$fuzz_build" | tee "$logs/fuzz.log" || status=1
record "fuzzing" "$status" "$(grep '^Fuzzing:' "$logs/fuzz.log" | sed 's/^Fuzzing: //')"

echo
echo "== Reliability"
printf '%s\n' "${results[@]}"
passed=$(printf '%s\n' "${results[@]}" | grep -c '^PASSED' || true)
echo "Reliability: $passed passed, $(( ${#results[@]} - passed )) failed"
exit "$failed"
