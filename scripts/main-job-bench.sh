#!/usr/bin/env bash
# Benchmark of the main job on the emulator (release build):
# - reference: the emulator's own write rate, the load tool writing as fast as
#   it can into the source for a while (this is also the data to copy);
# - the initial copy: documents per second from `configure sync` until every
#   collection of the target holds as many documents as the source's;
# - the delay from a write on the source to its arrival on the target (p50,
#   p99), measured with probe documents while the load tool keeps writing.
#
#   scripts/main-job-bench.sh [--seconds=S]   S seconds of load for the data (default 10)
#
# Goals: an initial copy of at least half the emulator's write rate, a p99
# delay of at most 3 s.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=10
for arg in "$@"; do
  case "$arg" in
    --seconds=*) seconds=${arg#--seconds=} ;;
    *)
      echo "main-job-bench.sh: unknown argument $arg" >&2
      exit 2
      ;;
  esac
done
scripts/setup.sh release

MJ_BUILD="$root/build/release"
MJ_DIR=$(mktemp -d /tmp/vivodareze-main-job-bench.XXXXXX)
# shellcheck source=lib/main-job.sh
source scripts/lib/main-job.sh
stop() {
  local status=$?
  trap - EXIT
  mj_stop_all || true
  if ((status == 0)); then rm -rf "$MJ_DIR"; else echo "Files and logs kept in $MJ_DIR" >&2; fi
  exit "$status"
}
trap stop EXIT
trap 'exit 130' INT TERM
bench() {
  python3 scripts/lib/sync-bench.py "$@" "$(mj_coordinator source)" "$(mj_coordinator target)" \
    --source-password-file="$MJ_DIR/source/root.password" --target-password-file="$MJ_DIR/target/root.password"
}

mkdir -p "$MJ_DIR/logs"
mj_make_secrets
mj_start_cluster source target
mj_make_schema
mj_db_call source POST /_api/collection '{"name":"probes","numberOfShards":3}'

mj_say "Reference: the emulator's write rate, the load tool as fast as it can for $seconds s"
mj_load 0 "$seconds"
reference=0
for name in "${MJ_LOADS[@]}"; do
  rate=$(grep '^{' "$MJ_DIR/logs/$name.log" | tail -n 1 | jq '.documentsPerSecond')
  reference=$(jq -n "$reference + $rate")
done

mj_start_data_center source target
mj_wait_data_center source
mj_wait_data_center target

mj_say "Initial copy"
mj_configure_sync >/dev/null
copy=$(bench copy --limit=600)
echo "$copy"

mj_say "Delay while the source takes writes"
mj_load 200 60 background
delay=$(bench delay --collection=probes --probes=200 --interval=0.1 --limit=30)
echo "$delay"
for name in "${MJ_LOADS[@]}"; do kill -TERM "${MJ_PID[$name]}" 2>/dev/null || true; done

jq -rn --argjson copy "$copy" --argjson delay "$delay" --argjson reference "$reference" '
  ($copy.documents / $copy.seconds) as $rate |
  "emulator write rate (reference): \($reference | floor) documents/s",
  "initial copy: \($copy.documents) documents in \($copy.seconds) s = \($rate | floor) documents/s, " +
    "\($rate / $reference * 100 | floor) % of the reference (goal: at least 50 %)",
  "delay from a source write to the target, 200 documents/s on the source: p50 \($delay.p50) s, " +
    "p99 \($delay.p99) s, max \($delay.max) s, \($delay.lost) of \($delay.probes) not arrived (goal: p99 at most 3 s)"'
