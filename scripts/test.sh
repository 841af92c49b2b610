#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd build/test
# The tests wait on servers and timers more than they compute: two more at a
# time than there are cores keeps the cores busy.
ctest --output-on-failure -j "$(( $(nproc) + 2 ))" "$@"
