#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs every test twice, in a
# normal build and under AddressSanitizer + UndefinedBehaviorSanitizer; then the queue and
# service tests under ThreadSanitizer, and the short forms of the reliability suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run_suite() { # name, extra cmake arguments...
  local dir="build/$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

# Line tables are enough for the tests' stack traces and build faster than full debug info.
run_suite release -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DVENDARO_SANITIZE=address,undefined

# ThreadSanitizer where work hops between threads: the queues, the transfer sessions and the
# two services. Half the cores: the sanitizer slows everything, and the tests' short idle
# timeouts must still hold.
tsan_dir=build/tsan
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENDARO_SANITIZE=thread >/dev/null
cmake --build "$tsan_dir" -j "$jobs" --target base_tests app_tests backup_tests report_service_tests platform_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir "$tsan_dir" -j "$(( (jobs + 1) / 2 ))" \
  --output-on-failure -R '^(RunLoopTest|SerialQueueTest|SyncScheduler.*Test|SyncServiceTest|ReportServiceTest|CurlSessionTest|DownloadTest)\.'

scripts/reliability.sh --short --build build/release --fuzz-build build/fuzz
