#!/usr/bin/env bash
# The main job on one machine: installs what is missing, builds the release
# tree, starts a source and a target emulated cluster with the sync masters
# and workers of both data centers, loads data into the source, configures
# the synchronization, keeps writing on the source while the target catches
# up, and checks that both hold the same data.
#
#   scripts/run.sh [--size=small|medium|large] [--keep-running]
#   scripts/run.sh --standalone      the standalone server alone (port 8629,
#                                    VIVODAREZE_SERVER_PORT changes it)
#
# VIVODAREZE_MAIN_JOB_SIZE sets the size too. Ctrl-C stops every process the
# script started, by its process ID; with --keep-running it first compares
# the two clusters again, and says "The whole data is the same." (status 0)
# only when they are. VIVODAREZE_BUILD_TREE names a build tree that already
# holds the programs (the tests use theirs): the script then builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

size=${VIVODAREZE_MAIN_JOB_SIZE:-small}
keep=0
standalone=0
for arg in "$@"; do
  case "$arg" in
    --size=*) size=${arg#--size=} ;;
    --keep-running) keep=1 ;;
    --standalone) standalone=1 ;;
    -h | --help)
      sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "run.sh: unknown argument $arg (see scripts/run.sh --help)" >&2
      exit 2
      ;;
  esac
done
# Documents per second and seconds of the initial load, then of the writes
# while the target catches up.
case "$size" in
  small) initial_rate=2000 initial_seconds=3 rate=300 seconds=20 ;;
  medium) initial_rate=5000 initial_seconds=20 rate=1000 seconds=60 ;;
  large) initial_rate=0 initial_seconds=120 rate=2000 seconds=300 ;;
  *)
    echo "run.sh: --size takes small, medium or large, not \"$size\"" >&2
    exit 2
    ;;
esac

# The standalone server needs the program alone, not the emulator and its load tool.
tree=${VIVODAREZE_BUILD_TREE:-}
if [[ -z "$tree" ]]; then
  if ((standalone)); then scripts/setup.sh release vivodareze; else scripts/setup.sh release; fi
  tree=build/release
fi
tree=$(cd "$tree" && pwd)
bin=$tree/src/cmd/vivodareze/vivodareze

if ((standalone)); then
  port="${VIVODAREZE_SERVER_PORT:-8629}"
  # True when process $1 holds a listening TCP socket on port $2: another
  # program on the same port must not pass for ours.
  listens() {
    local pid=$1 hex inode
    hex=$(printf ':%04X' "$2")
    for inode in $(awk -v port="$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
      if [[ -n "$(find "/proc/$pid/fd" -lname "socket:\[$inode\]" -print -quit 2>/dev/null)" ]]; then return 0; fi
    done
    return 1
  }
  "$bin" --version
  # The server runs in the foreground (exec below, so it keeps this script's
  # process ID and Ctrl-C reaches it alone); this watcher reports once that
  # very process listens, and says so when it ended instead.
  server=$$
  (
    for _ in $(seq 1 100); do
      if ! kill -0 "$server" 2>/dev/null || [[ "$(cut -d' ' -f3 "/proc/$server/stat" 2>/dev/null)" == Z ]]; then
        echo "The server ended without serving (see its warning above: a port in use?);" \
          "VIVODAREZE_SERVER_PORT=<port> scripts/run.sh --standalone picks another port." >&2
        exit 0
      fi
      if listens "$server" "$port"; then
        answer=$(curl -fsS "http://127.0.0.1:$port/_api/version" 2>&1) || true
        echo "GET http://127.0.0.1:$port/_api/version -> $answer"
        echo "Standalone server running on port $port; Ctrl-C stops it."
        exit 0
      fi
      sleep 0.1
    done
    echo "The server does not listen on port $port after 10 s." >&2
  ) &
  # The allocator setting the program cannot make for itself (see
  # mj_tunables in scripts/lib/main-job.sh).
  exec env GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.tcache_count=256" \
    "$bin" run standalone --server.port="$port"
fi

"$bin" --version
if ! "$bin" run master --help >/dev/null 2>&1; then
  echo "run.sh: this build of vivodareze has no \"run master\" yet, so the main job cannot run;" \
    "scripts/run.sh --standalone starts the standalone server." >&2
  exit 1
fi

MJ_BUILD="$tree"
MJ_DIR=$(mktemp -d /tmp/vivodareze-main-job.XXXXXX)
# shellcheck source=lib/main-job.sh
source scripts/lib/main-job.sh

finished=0     # check sync found both data centers the same
same=0         # ... and nothing could have written to them since
interrupted=0
stop() {
  local status=$?
  # A second Ctrl-C cuts the comparison below short, never the stop.
  trap 'echo " (stopping: each process gets up to 45 s)"' INT TERM
  trap - EXIT
  ((interrupted)) && echo && echo "Interrupted."
  if ((keep && finished && interrupted)); then
    # While everything kept running, operators could write to either side or
    # stop the synchronization: the clusters are compared again, directly,
    # before anything stops. The target may still be taking the last writes
    # of the source, so the comparison waits for it a while.
    echo "Comparing the two clusters document by document (up to 20 s while the target catches up)..."
    local compared=0
    mj_compare 20 2 || compared=$?
    case $compared in
      0) same=1 ;;
      1)
        echo "The clusters differ (above)."
        status=1
        ;;
      2)
        echo "The clusters could not be compared (above)."
        status=1
        ;;
      *)
        echo "The comparison was interrupted."
        status=130
        ;;
    esac
  fi
  echo "Stopping every process this script started..."
  mj_stop_all || status=$((status == 0 ? 1 : status))
  if ((same && status == 0)); then
    rm -rf "$MJ_DIR"
    echo "All stopped. The whole data is the same."
  else
    echo "All stopped. Logs and files are kept in $MJ_DIR."
  fi
  exit "$status"
}
trap stop EXIT
# In keep-running mode Ctrl-C is the way to end: it ends with status 0 when
# the clusters still hold the same data.
trap 'interrupted=1; if ((finished)); then exit 0; else exit 130; fi' INT TERM

mj_say "Files in $MJ_DIR; every process's output in $MJ_DIR/logs"
mj_say "Secrets and certificates (vivodareze create ...)"
mkdir -p "$MJ_DIR/logs"
mj_make_secrets
mj_say "Two emulated clusters: source and target"
mj_start_cluster source target
mj_say "Databases, collections, indexes, views, analyzers and users on the source"
mj_make_schema
mj_say "Initial data on the source: $initial_seconds s of load (rate ${initial_rate/#0/unlimited})"
mj_load "$initial_rate" "$initial_seconds"
mj_say "Sync masters ($MJ_MASTERS) and workers (one per DB server) of both data centers"
mj_start_data_center source target
mj_wait_data_center source
mj_wait_data_center target
mj_op target get workers

mj_say "configure sync on the target"
mj_configure_sync || {
  mj_fail "configure sync failed (its output above)"
  exit 1
}

mj_say "Writes continue on the source for $seconds s ($rate documents/s) while the target catches up"
mj_load "$rate" "$seconds" background
while mj_load_running; do
  mj_check_alive
  mj_op target get status --incoming || true
  for _ in $(seq 1 50); do
    mj_load_running || break
    sleep 0.1
  done
done
mj_wait_load
mj_op target get status

mj_say "check sync, with the source read-only until every shard is in sync (--barrier)"
check=$(mj_op target check sync --barrier 2>&1) || {
  echo "$check"
  mj_fail "check sync found differences (status above)"
  exit 1
}
echo "$check"
grep -q "The whole data is the same." <<<"$check" || {
  mj_fail "check sync did not report \"The whole data is the same.\""
  exit 1
}
finished=1
same=1
mj_print_summary
if ((keep)); then
  mj_print_commands
  echo
  echo "Everything keeps running; Ctrl-C compares the two clusters once more and stops every process listed above."
  same=0
  while true; do
    mj_check_alive || exit 1
    sleep 1
  done
fi
