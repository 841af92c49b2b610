#!/usr/bin/env bash
# Benchmark of the main job on the emulator (release build):
# - reference: the emulator's own write rate, the load tool writing as fast as
#   it can into the source for a while (this is also the data to copy);
# - the initial copy: documents per second from `configure sync` until every
#   collection of the target holds as many documents as the source's;
# - the delay from a write on the source to its arrival on the target (p50,
#   p99), measured with probe documents while the load tool keeps writing;
# - each sync process's peak resident memory during the copy beside the peak
#   of its direct queue's memory (from its "/metrics");
# - the idle cost of a shard pair over all sync processes of both data
#   centers (threads, resident memory, CPU): idle with 8 empty shards of a
#   new database and with N, the difference over the pairs added.
#
#   scripts/main-job-bench.sh [--seconds=S] [--idle-shards=N] [--queue-percent=P]
#       S seconds of load for the data (default 10; the load tool writes at
#       the emulator's full rate, so S sets the size of the copy); N empty
#       shards for the idle figures (default 207, 0 leaves them out); P the
#       workers' direct-queue budget in per cent of the machine's memory
#       (default: the workers' own, 25)
#
# Goals: an initial copy of at least half the emulator's write rate, a p99
# delay of at most 3 s, every worker's peak at most its queue's peak + 64 MiB,
# at most 3 threads per idle pair.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=10
idle_shards=207
queue_percent=""
for arg in "$@"; do
  case "$arg" in
    --seconds=*) seconds=${arg#--seconds=} ;;
    --idle-shards=*) idle_shards=${arg#--idle-shards=} ;;
    --queue-percent=*) queue_percent=${arg#--queue-percent=} ;;
    *)
      echo "main-job-bench.sh: unknown argument $arg" >&2
      exit 2
      ;;
  esac
done
scripts/setup.sh release
if [[ -n "$queue_percent" ]]; then
  # The workers read their flags from the environment too.
  export VIVODAREZE_MQ_DIRECT_USAGE_PERCENTAGE=$queue_percent
fi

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

# The sync processes as NAME=PID=URL, masters and workers of both data centers.
sync_processes() {
  local name
  for name in "${MJ_NAMES[@]}"; do
    [[ "${MJ_KIND[$name]}" == master || "${MJ_KIND[$name]}" == worker ]] || continue
    echo "$name=$(mj_command_pid "$name")=${MJ_WHERE[$name]}"
  done
}
# The incoming shards of the target that are running, once every shard is
# and their number has not changed for three looks in a row (LIMIT seconds
# at most, 600 by default); fails otherwise.
settled_running() {
  local limit=${1:-600} line n last="" same=0 start=$SECONDS
  while ((SECONDS - start < limit)); do
    line=$(mj_op target get status --incoming 2>/dev/null | sed -n 's/^Status: *//p' | head -n 1)
    if [[ "$line" =~ ^running\ \(running:\ ([0-9]+)\)$ ]]; then
      n=${BASH_REMATCH[1]}
      if [[ "$n" == "$last" ]]; then same=$((same + 1)); else same=0; fi
      last=$n
      if ((same >= 2)); then
        echo "$n"
        return 0
      fi
    fi
    sleep 2
  done
  mj_fail "the target's shards did not settle as running within $limit s (last: $line)"
}

# Monitoring token for the processes' "/metrics".
export VIVODAREZE_MONITORING_TOKEN="bench-$RANDOM$RANDOM"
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
mapfile -t procs < <(sync_processes)
rm -f "$MJ_DIR/copied"
python3 scripts/lib/sync-bench.py peaks "${procs[@]}" --token="$VIVODAREZE_MONITORING_TOKEN" \
  --stop-file="$MJ_DIR/copied" >"$MJ_DIR/peaks.json" &
peaks_pid=$!
mj_configure_sync >/dev/null
copy=$(bench copy --limit=600)
echo "$copy"
touch "$MJ_DIR/copied"
wait "$peaks_pid"
peaks=$(cat "$MJ_DIR/peaks.json")

mj_say "Delay while the source takes writes"
mj_load 200 60 background
delay=$(bench delay --collection=probes --probes=200 --interval=0.1 --limit=30)
echo "$delay"
for name in "${MJ_LOADS[@]}"; do kill -TERM "${MJ_PID[$name]}" 2>/dev/null || true; done

idle_base="" idle_more="" pairs_base=0 pairs_more=0
if ((idle_shards > 8)); then
  mj_say "Idle: 8 empty shards of a new database, then $idle_shards"
  mj_db_call source POST /_api/database '{"name":"idle"}'
  mj_db_call source POST /_db/idle/_api/collection '{"name":"idle8","numberOfShards":8}'
  pairs_base=$(settled_running)
  sleep 10
  mapfile -t procs < <(sync_processes)
  idle_base=$(python3 scripts/lib/sync-bench.py idle "${procs[@]}" --seconds=30)
  mj_db_call source POST /_db/idle/_api/collection \
    "{\"name\":\"idleMore\",\"numberOfShards\":$((idle_shards - 8))}"
  pairs_more=$(settled_running)
  sleep 10
  mapfile -t procs < <(sync_processes)
  idle_more=$(python3 scripts/lib/sync-bench.py idle "${procs[@]}" --seconds=30)
fi

jq -rn --argjson copy "$copy" --argjson delay "$delay" --argjson reference "$reference" '
  ($copy.documents / $copy.seconds) as $rate |
  "emulator write rate (reference): \($reference | floor) documents/s",
  "initial copy: \($copy.documents) documents in \($copy.seconds) s = \($rate | floor) documents/s, " +
    "\($rate / $reference * 100 | floor) % of the reference (goal: at least 50 %)",
  "delay from a source write to the target, 200 documents/s on the source: p50 \($delay.p50) s, " +
    "p99 \($delay.p99) s, max \($delay.max) s, \($delay.lost) of \($delay.probes) not arrived (goal: p99 at most 3 s)"'
echo "peak resident memory during the copy beside the peak of the direct queue's memory and the size before the copy" \
  "(goals: a worker at most its queue's peak + 64 MiB, a master at most 64 MiB above its size before):"
jq -r 'to_entries[] | "  \(.key): \(.value.peak_rss_mib) MiB, queue \(.value.queue_peak_mib) MiB, " +
  "\(.value.peak_rss_mib - .value.queue_peak_mib | . * 10 | floor / 10) MiB beside the queue, " +
  "\(.value.peak_rss_mib - .value.start_rss_mib | . * 10 | floor / 10) MiB above \(.value.start_rss_mib) MiB before"' <<<"$peaks"
if [[ -n "$idle_more" ]]; then
  jq -rn --argjson base "$idle_base" --argjson more "$idle_more" --argjson pb "$pairs_base" --argjson pm "$pairs_more" '
    ($pm - $pb) as $n |
    "idle, all sync processes: \($pb) running shards: \($base.total.threads) threads, \($base.total.rss_mib) MiB, " +
      "\($base.total.cpu_pct) % of a core; \($pm) shards: \($more.total.threads) threads, \($more.total.rss_mib) MiB, " +
      "\($more.total.cpu_pct) % of a core",
    "idle cost per shard pair (\($n) pairs added): " +
      "\(($more.total.threads - $base.total.threads) / $n * 100 | floor / 100) threads (goal: at most 3), " +
      "\(($more.total.rss_mib - $base.total.rss_mib) / $n * 100 | floor / 100) MiB, " +
      "\(($more.total.cpu_pct - $base.total.cpu_pct) / $n * 1000 | floor / 1000) % of a core",
    "  per process (threads added per pair): " +
      ([$more.processes | to_entries[] | "\(.key) \((.value.threads - ($base.processes[.key].threads // 0)) / $n * 100 | floor / 100)"] | join(", "))'
  # Threads added per pair by process kind and thread name (the pools and
  # loops name their threads: vz-task, vz-exec, vz-http, vz-curl ...).
  jq -rn --argjson base "$idle_base" --argjson more "$idle_more" --argjson pb "$pairs_base" --argjson pm "$pairs_more" '
    ($pm - $pb) as $n |
    def kind: if test("-master-") then "masters" else "workers" end;
    def by_name($run): [$run.processes | to_entries[] | (.key | kind) as $k |
      .value.thread_names | to_entries[] | {kind: $k, name: .key, count: .value}];
    (by_name($base) + [by_name($more)[] | .count *= -1]) | group_by(.kind)[] |
    "  \(.[0].kind), threads added per pair by name: " +
      ([group_by(.name)[] | {name: .[0].name, added: (0 - (map(.count) | add))} | select(.added != 0) |
        "\(.name) \(.added / $n * 100 | floor / 100)"] | join(", "))'
fi
