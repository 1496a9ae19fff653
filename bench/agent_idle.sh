#!/usr/bin/env bash
# Idle cost of the tray agent: wake-ups, CPU and peak RSS over 5 quiet minutes, against a
# minimal QSystemTrayIcon + QMenu program built the same way (Release, same flags), in a
# private headless desktop; and the floor: that program with libcurl started and ICU's date
# format used. Run by hand; about 16 minutes. BENCH_IDLE_SECONDS shortens it.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
"$REPO/scripts/install-deps.sh"
BUILD_DIR="${BENCH_BUILD_DIR:-$REPO/build/bench}"
echo "Building vendaro-backup and the minimal tray program (Release) in build/bench ..." >&2
cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD_DIR" --target vendaro-backup bench_minimal_tray bench_minimal_tray_libraries -j "$(nproc)" >/dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec /usr/bin/python3 "$REPO/bench/agent_idle.py" --agent "$BUILD_DIR/src/agent/vendaro-backup" \
  --peer "$BUILD_DIR/bench/bench_minimal_tray" --floor "$BUILD_DIR/bench/bench_minimal_tray_libraries" \
  --seconds "${BENCH_IDLE_SECONDS:-300}"
