#!/usr/bin/env bash
# The test command: installs what is missing, checks the formatting, then builds and runs
# every test twice, in a normal build and under AddressSanitizer + UndefinedBehaviorSanitizer;
# then the queue and service tests under ThreadSanitizer, and the short forms of the
# reliability suites. Build folders and flags: CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Every C++ file as .clang-format lays it out; a difference fails before anything is built.
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

jobs=$(nproc)
run_suite() { # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

run_suite release
run_suite asan

# ThreadSanitizer where work hops between threads: the queues, the transfer sessions and the
# two services. Half the cores: the sanitizer slows everything, and the tests' short idle
# timeouts must still hold.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target base_tests app_tests backup_tests report_service_tests platform_tests
ctest --preset tsan -j "$(( (jobs + 1) / 2 ))" -R '^(RunLoopTest|SerialQueueTest|SyncScheduler.*Test|SyncServiceTest|ReportServiceTest|CurlSessionTest|DownloadTest)\.'

scripts/reliability.sh --short --build build/release --fuzz-build build/fuzz
