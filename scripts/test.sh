#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
#   scripts/test.sh [CTEST-ARGS...]
#   scripts/test.sh --no-build [CTEST-ARGS...]   runs the tests of build/test as it is
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == --no-build ]]; then
  shift
else
  scripts/setup.sh test
fi
# AddressSanitizer keeps freed blocks out of use for a while to catch a use
# after the free: 256 MB of them a process by default, plus 1 MB a thread.
# Until a process has freed that much, every allocation takes fresh pages,
# and the process tests run a score of long-lived sanitizer-built masters and
# workers. 16 MB (64 KB a thread) still catches a use soon after the free,
# for about a quarter less CPU time in those tests.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:quarantine_size_mb=16:thread_local_quarantine_size_kb=64"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd build/test
# The tests wait on servers and timers more than they compute: two more at a
# time than there are cores keeps the cores busy.
ctest --output-on-failure -j "$(( $(nproc) + 2 ))" "$@"
