#!/usr/bin/env bash
# A backup + report run started from the tray agent against the same run of the command, in
# one Release build with the tests (the agent built for the loopback test server). Run by
# hand; a few minutes. BENCH_BACKUP_MIB, BENCH_REPORT_FILES and BENCH_RUNS change the defaults.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
"$REPO/scripts/install-deps.sh"
BUILD_DIR="${BENCH_BUILD_DIR:-$REPO/build/bench-agent}"
echo "Building the agent for the test server and vendaro-backup-sync (Release) in $BUILD_DIR ..." >&2
cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target vendaro-backup-e2e vendaro-backup-sync reliability_pki -j "$(nproc)" >/dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec /usr/bin/python3 "$REPO/bench/agent_run.py" --build "$BUILD_DIR" --backup-mib "${BENCH_BACKUP_MIB:-256}" \
  --report-files "${BENCH_REPORT_FILES:-50}" --runs "${BENCH_RUNS:-3}"
