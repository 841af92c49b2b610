#!/usr/bin/env bash
# A few cells of the fault matrix (scripts/faults.sh) through the programs of
# a build tree, with one seed: a worker killed while the source takes writes,
# the leading master killed during the initial copy, and 10 % of the direct
# queue's commits dropped. Each must end with the target equal to the source.
#
#   test/faults_test.sh BUILD_TREE [SEED]
#
# Status 0 passed, 1 failed, 77 skipped (a build without `run master`).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: faults_test.sh BUILD_TREE [SEED]}" && pwd)"
seed=${2:-${VIVODAREZE_FAULTS_SEED:-1}}
if ! "$build/src/cmd/vivodareze/vivodareze" run master --help >/dev/null 2>&1; then
  echo "SKIP: this build of vivodareze has no \"run master\""
  exit 77
fi
status=0
"$root/scripts/faults.sh" --build="$build" --seeds="$seed" --faults=worker --phases=streaming || status=1
"$root/scripts/faults.sh" --build="$build" --seeds="$seed" --faults=master --phases=initial || status=1
"$root/scripts/faults.sh" --build="$build" --seeds="$seed" --faults=drop-commit || status=1
exit $status
