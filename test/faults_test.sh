#!/usr/bin/env bash
# A few cells of the fault matrix (scripts/faults.sh) through the programs of
# a build tree, with one seed: a worker killed while the source takes writes
# (its supervisor restarts it) and the leading master killed during the
# initial copy (the other master takes over; workers whose registration it
# dropped end and are restarted). Each must end with the target equal to the
# source, compared document by document and by `check sync`.
#
# Seed 2 by default: its worker cell kills a source worker (converged 11 s
# after the fault) and its master cell the target's leading master. Seed 1
# kills a target worker, which converged only after 65 s alone and 142-243 s
# beside other tests, close to the cell's 360 s bound, with the cells'
# sanitizer-built processes spending CPU time all the while (the test took
# 175-954 CPU-s against 95); the whole matrix (scripts/faults.sh) keeps that
# case.
#
#   test/faults_test.sh BUILD_TREE [SEED]
#
# Each cell's clusters have two DB servers, so two workers per data center:
# a killed worker's shards still move to another one, and a cell runs four
# sanitizer-built processes fewer than the matrix's. The two cells run side
# by side on a machine with four cores or more and one after the other on a
# smaller one (VIVODAREZE_FAULTS_JOBS sets it): two cells, about forty
# processes, on two cores starved each other until the programs' own
# deadlines ran out (workers that lost their tasks, TLS handshakes cut off)
# and took twice the CPU time, since the processes spend CPU time for as
# long as they run.
#
# Status 0 passed, 1 failed, 77 skipped (a build without `run master`). After
# VIVODAREZE_FAULTS_TEST_LIMIT seconds (900 by default) the cells are
# interrupted; every process they started is stopped by its PID before the
# test ends, on every way out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: faults_test.sh BUILD_TREE [SEED]}" && pwd)"
seed=${2:-${VIVODAREZE_FAULTS_SEED:-2}}
limit=${VIVODAREZE_FAULTS_TEST_LIMIT:-900}
jobs=${VIVODAREZE_FAULTS_JOBS:-$(($(nproc) >= 4 ? 2 : 1))}
export MJ_DBSERVERS=${MJ_DBSERVERS:-2}
if ! "$build/src/cmd/vivodareze/vivodareze" run master --help >/dev/null 2>&1; then
  echo "SKIP: this build of vivodareze has no \"run master\""
  exit 77
fi
# timeout signals the whole process group: faults.sh and the cells' shells
# stop their processes and faults.sh waits for them.
status=0
timeout -s TERM "$limit" "$root/scripts/faults.sh" --build="$build" --seeds="$seed" --jobs="$jobs" \
  --cells=worker@streaming,master@initial || status=$?
if ((status == 124)); then echo "FAILED: the cells did not end within $limit s" >&2; fi
exit $((status == 0 ? 0 : 1))
