#!/usr/bin/env bash
# The test command: installs what is missing, checks the formatting, then builds and runs
# every test twice, in a normal build and under AddressSanitizer + UndefinedBehaviorSanitizer;
# then the queue and service tests under ThreadSanitizer, the short forms of the reliability
# suites, and the normal build's tests once more on the other Debian release (12 on a Debian 13
# machine, 13 on a Debian 12 one) in a root of it (scripts/chroot.sh, made and cached on the
# first run). Build folders and flags: CMakePresets.json; the other release's: build/chroot-RELEASE.
#
#   scripts/test.sh                    all of it
#   scripts/test.sh --release-suite    the normal build's tests only (what runs in the other root)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

own="$(. /etc/os-release && echo "$VERSION_CODENAME")"

# Every C++ file as .clang-format lays it out; a difference fails before anything is built.
# (Not again in the other release's root: its clang-format lays some things out differently.)
if [ "${1:-}" != --release-suite ]; then
  git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
fi

case "$own" in
  bookworm) other=trixie ;;
  *) other=bookworm ;;
esac

jobs=$(nproc)
run_suite() { # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

if [ "${1:-}" = --release-suite ]; then
  run_suite release
  exit
fi

# The roots of both releases (the release packages' tests and the last step need them) are made
# alongside the builds on a fresh machine: mostly download and unpacking, about 21 minutes there
# of which half is processor time. Whoever needs a root before it is ready waits on its lock; a
# failure here shows again where the root is used (chroot.sh makes what is missing). Left to
# finish when a later step fails: a root takes its place only when complete.
mkdir -p build
roots_log=build/chroots.log
(
  status=0
  for release in "$own" "$other"; do scripts/chroot.sh make "$release" || status=1; done
  exit $status
) >"$roots_log" 2>&1 &
roots=$!

run_suite release
run_suite asan

# ThreadSanitizer where work hops between threads: the queues, the transfer sessions and the
# two services. Half the cores: the sanitizer slows everything, and the tests' short idle
# timeouts must still hold.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target base_tests app_tests backup_tests report_service_tests platform_tests
ctest --preset tsan -j "$(( (jobs + 1) / 2 ))" -R '^(RunLoopTest|SerialQueueTest|SyncScheduler.*Test|SyncServiceTest|ReportServiceTest|CurlSessionTest|DownloadTest)\.'

scripts/reliability.sh --short --build build/release --fuzz-build build/fuzz

wait "$roots" || { echo "test.sh: making the roots failed (build/chroots.log):" >&2; tail -n 20 "$roots_log" >&2; }
scripts/chroot.sh run "$other" --tree . --build-dir "build/chroot-$other" -- scripts/test.sh --release-suite
