#!/usr/bin/env bash
# The tests of the packages where threads meet (the runtime, the HTTP
# server, the message queues, the shard tasks, the masters and the workers)
# under ThreadSanitizer: builds in build/tsan only what they need and runs
# them. A data race, a lock-order inversion or a thread still running at
# exit fails the test that found it.
#
#   scripts/tsan.sh [CTEST-ARGS...]
#   scripts/tsan.sh --build-only       builds them and runs nothing
set -euo pipefail
cd "$(dirname "$0")/.."
tests=(vz_runtime_test vz_platform_http_test vz_services_mqueue_direct_test vz_services_mqueue_util_test
  vz_tasks_shard_test vz_services_syncmaster_test vz_services_syncworker_test)
scripts/setup.sh tsan "${tests[@]}"
[[ "${1:-}" == --build-only ]] && exit 0
# Two stacks for a lock-order inversion; a report fails the process at exit
# (status 66) rather than at once, so that one run shows every race it met.
export TSAN_OPTIONS="second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
regex="^($(IFS='|' && echo "${tests[*]}"))(/|\.|$)"
cd build/tsan
ctest --output-on-failure -j "$(($(nproc) + 2))" -R "$regex" "$@"
