# shellcheck shell=bash
# One cell of the fault matrix, as bash functions on top of main-job.sh: a
# fresh main job (two emulated clusters, the masters and workers of both data
# centers, small data), one fault at one phase of the synchronization, then
# the wait until the target equals the source again.
#
#   fx_cell FAULT PHASE SEED   prints one result line (see fx_result) and
#                              returns 0 when the cell converged
#
# Workers run under the supervisor of main-job.sh, which restarts one that
# ended with a status other than 0 after 1 s, as a deployment's service
# manager does; the cell's note lists every restart.
# FAULT: worker (SIGKILL; its supervisor restarts it), master (the leading master, SIGKILL; the
# other takes over; restarted), dbserver (an emulated DB server killed and
# restarted), agency (the emulated agency's leader killed and restarted),
# pause (a worker stopped with SIGSTOP for FX_PAUSE_SECONDS, 75 by default,
# beyond its registration, then continued: it finds its registration gone
# and ends, and its supervisor starts it again; at the streaming phase the
# source takes writes through the pause and 5 s beyond),
# drop-fetch / drop-commit (10 % of the direct queue's fetch answers / commits
# dropped for the whole run, by the fault proxy, tools/fault-proxy, that
# stands in front of every master for the other data center).
# PHASE: inventory (right after `configure sync`), initial (while shards are
# in their initial copy, of 20000 documents more than the other phases copy),
# streaming (while the source takes writes), stop
# (while `stop sync` runs); the drop faults have the one phase "all".
# SEED chooses the data center and the process a fault hits, and the pauses;
# the same seed replays the same choices.
#
# Needs MJ_BUILD (a build tree) and FX_DIR (where cells keep their files);
# FX_KEEP=1 keeps the files of cells that converged too.

FX_SELF_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=main-job.sh
source "$FX_SELF_DIR/main-job.sh"

FX_FAULTS=(worker master dbserver agency pause)
# How long the pause fault stops a worker: beyond its one-minute registration,
# so that the masters give its tasks to other workers meanwhile.
FX_PAUSE_SECONDS=${FX_PAUSE_SECONDS:-75}
# The PID of a worker the pause fault has stopped, for the cell's stop.
FX_PAUSED_PID=""
# A crash (std::terminate, abort) of a sanitizer build reports its stack.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_abort=1"
FX_PHASES=(inventory initial streaming stop)
FX_DROPS=(drop-fetch drop-commit)

# Seconds from the fault to convergence that a cell may take, per fault: the
# restarted process must come back, the tasks be reassigned (a lost worker is
# noticed by its missing heartbeats) and the shards catch up. Each is about
# two and a half times the longest measured on a loaded 8-core machine
# (sanitizer build, two cells at a time), and at least three minutes.
# The pause fault's bound counts from the start of the pause.
declare -A FX_BOUND=([worker]=360 [master]=240 [dbserver]=180 [agency]=180 [pause]=420 [drop-fetch]=180
  [drop-commit]=180)
# VIVODAREZE_FAULTS_BOUND (seconds) replaces every bound.
if [[ -n "${VIVODAREZE_FAULTS_BOUND:-}" ]]; then
  for fx_f in "${!FX_BOUND[@]}"; do FX_BOUND[$fx_f]=$VIVODAREZE_FAULTS_BOUND; done
  unset fx_f
fi

fx_log() { echo "[$(date -u +%H:%M:%S)] $FX_CELL: $*" >&2; }

# A number in [LOW, HIGH] from the cell's seeded generator.
# A number from LO to HI into FX_RAND. Not a command substitution: bash
# seeds the generator of every subshell anew, so a draw made in one would not
# follow the cell's seed.
fx_rand() { FX_RAND=$(($1 + RANDOM % ($2 - $1 + 1))); }

# The command line of a running process, NUL-separated into FX_CMD.
fx_cmdline() { mapfile -d '' -t FX_CMD <"/proc/$1/cmdline"; }

# SIGKILL for the current run of a supervised process (a worker); its
# supervisor starts it again after its restart delay.
fx_kill_supervised() {
  local name=$1 pid
  pid=$(mj_command_pid "$name") || {
    fx_log "$name is not running; nothing to kill"
    return 1
  }
  kill -KILL "$pid" 2>/dev/null || true
  fx_log "killed $name (PID $pid) with SIGKILL; its supervisor restarts it"
}

# SIGKILL for a process that mj_start started; it is reaped here.
fx_kill_process() {
  local name=$1 pid=${MJ_PID[$1]}
  fx_cmdline "$pid"
  FX_SAVED_CMD=("${FX_CMD[@]}")
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  MJ_PID[$name]=""
  fx_log "killed $name (PID $pid) with SIGKILL"
}

# Starts a killed process again with its own command line, its output added
# to its log.
fx_restart_process() {
  local name=$1
  echo "=== restarted by the fault harness at $(date -u +%FT%TZ)" >>"$MJ_DIR/logs/$name.log"
  setsid "${FX_SAVED_CMD[@]}" >>"$MJ_DIR/logs/$name.log" 2>&1 </dev/null &
  MJ_PID[$name]=$!
  fx_log "restarted $name (PID ${MJ_PID[$name]})"
}

# GET of a coordinator of a data center's emulator, as root.
fx_cluster_get() {
  curl -sS --fail-with-body -m 10 -u "$(mj_root_auth "$1")" "$(mj_coordinator "$1")$2"
}

fx_emulator_put() {
  curl -sS --fail-with-body -m 10 -u "$(mj_root_auth "$1")" -X PUT "$(mj_coordinator "$1")$2" >/dev/null
}

# The IDs of a data center's DB servers, in the order of their names.
fx_dbserver_ids() {
  fx_cluster_get "$1" /_admin/cluster/health |
    jq -r '.Health | to_entries | map(select(.value.Role == "DBServer")) | sort_by(.value.ShortName) | .[].key'
}

fx_agency_leader() {
  fx_cluster_get "$1" /_admin/cluster/health |
    jq -r '.Health | to_entries | map(select(.value.Role == "Agent" and .value.Leading)) | .[0].key // empty'
}

# The endpoint of the leading master of a data center; empty when none leads.
fx_leader_master() {
  mj_op "$1" get masters 2>/dev/null | awk '$2 == "leader" { print $1; exit }'
}

fx_master_name() {
  local dc=$1 endpoint=$2 name
  for name in "${MJ_NAMES[@]}"; do
    [[ "$name" == "$dc-master-"* && "${MJ_WHERE[$name]}" == "$endpoint" ]] && echo "$name" && return 0
  done
  return 1
}

# The shard counts of the target's incoming synchronization ("Status: ..."
# line of `get status --incoming`).
fx_incoming_status() {
  mj_op target get status --incoming 2>"$MJ_DIR/status.err" | sed -n 's/^Status: *//p' | head -n 1
}

# Carries out the fault; FX_NOTE gathers what a reader of the table should
# know about the cell.
fx_inject() {
  local fault=$1 dc name endpoint id other pause
  local -a ids
  fx_rand 0 1
  if ((FX_RAND)); then dc=source; else dc=target; fi
  fx_rand 1 5
  pause=$FX_RAND
  case "$fault" in
    worker)
      local -a workers=()
      for name in "${MJ_NAMES[@]}"; do [[ "$name" == "$dc-worker-"* ]] && workers+=("$name"); done
      fx_rand 0 $((${#workers[@]} - 1))
      name=${workers[$FX_RAND]}
      if [[ -n "${MJ_SUPERVISED[$name]:-}" ]]; then
        fx_kill_supervised "$name" || return 1
      else
        fx_kill_process "$name"
        sleep "$pause"
        fx_restart_process "$name"
      fi
      FX_NOTE+="$name "
      ;;
    master)
      endpoint=$(fx_leader_master "$dc")
      name=$(fx_master_name "$dc" "$endpoint") || {
        fx_log "no leading master of the $dc data center found (\"$endpoint\")"
        FX_NOTE+="no-$dc-leader "
        return 1
      }
      fx_kill_process "$name"
      # The other master must take over by itself.
      for _ in $(seq 1 120); do
        other=$(fx_leader_master "$dc")
        [[ -n "$other" && "$other" != "$endpoint" ]] && break
        sleep 1
      done
      if [[ -z "$other" || "$other" == "$endpoint" ]]; then
        fx_log "no other master of the $dc data center leads after 120 s"
        FX_NOTE+="no-takeover "
      else
        fx_log "$other leads the $dc data center now"
      fi
      fx_restart_process "$name"
      FX_NOTE+="$name "
      ;;
    pause)
      local -a paused=()
      for name in "${MJ_NAMES[@]}"; do [[ "$name" == "$dc-worker-"* ]] && paused+=("$name"); done
      fx_rand 0 $((${#paused[@]} - 1))
      name=${paused[$FX_RAND]}
      FX_PAUSED_PID=$(mj_command_pid "$name") || {
        fx_log "$name is not running; nothing to pause"
        return 1
      }
      kill -STOP "$FX_PAUSED_PID"
      fx_log "paused $name (PID $FX_PAUSED_PID) with SIGSTOP for $FX_PAUSE_SECONDS s"
      sleep "$FX_PAUSE_SECONDS"
      kill -CONT "$FX_PAUSED_PID" 2>/dev/null || true
      fx_log "continued $name (PID $FX_PAUSED_PID)"
      FX_PAUSED_PID=""
      FX_NOTE+="$name "
      ;;
    dbserver | agency)
      if [[ "$fault" == dbserver ]]; then
        mapfile -t ids < <(fx_dbserver_ids "$dc")
        fx_rand 0 $((${#ids[@]} - 1))
        id=${ids[$FX_RAND]}
      else
        id=$(fx_agency_leader "$dc")
      fi
      [[ -n "$id" ]] || {
        fx_log "no $fault of the $dc cluster found"
        return 1
      }
      fx_emulator_put "$dc" "/_emulator/servers/$id/kill" || return 1
      fx_log "killed $fault $id of the $dc cluster"
      sleep "$pause"
      fx_emulator_put "$dc" "/_emulator/servers/$id/restart" || return 1
      fx_log "restarted $fault $id of the $dc cluster"
      FX_NOTE+="$dc-$fault "
      ;;
    *)
      fx_log "unknown fault $fault"
      return 1
      ;;
  esac
}

# Waits (at most LIMIT seconds) until shards of the target are in their
# initial copy (the status line counts some as "initial-sync: N"), not only
# the synchronization as a whole; returns 1 when that was never seen.
fx_wait_initial_copy() {
  local limit=$1 start=$SECONDS status
  while ((SECONDS - start < limit)); do
    status=$(fx_incoming_status)
    [[ "$status" == *"initial-sync: "* ]] && return 0
    sleep 0.2
  done
  fx_log "no initial copy seen in $limit s; the last status: \"$status\" $(tail -n 2 "$MJ_DIR/status.err")"
  return 1
}

fx_wait_inactive() {
  local limit=$1 start=$SECONDS status
  while ((SECONDS - start < limit)); do
    status=$(fx_incoming_status)
    [[ "$status" == inactive* ]] && return 0
    sleep 1
  done
  return 1
}

# The number of documents the source holds, in the collections that the
# comparison compares.
fx_count_documents() {
  python3 "$FX_SELF_DIR/faults-count.py" "$(mj_coordinator source)" \
    --password-file="$MJ_DIR/source/root.password" 2>/dev/null || echo "?"
}

# Waits for convergence after the fault: the target equals the source within
# the fault's bound. A shard that failed is reset once (`reset failed shard`)
# and noted, and the wait goes on.
fx_converge() {
  local bound=$1 phase=$2 deadline out start=$SECONDS pause
  deadline=$((SECONDS + bound))
  while true; do
    # The time to converge is measured to a tenth or so: a pass every
    # second at first, then every tenth of the time waited (at most 5 s).
    pause=$(((SECONDS - start) / 10))
    if ((pause < 1)); then pause=1; elif ((pause > 5)); then pause=5; fi
    if mj_compare 10 "$pause" >"$MJ_DIR/compare.out" 2>&1; then
      return 0
    fi
    if ((SECONDS >= deadline)); then
      cat "$MJ_DIR/compare.out" >&2
      return 1
    fi
    if [[ "$phase" != stop ]] && [[ "$(fx_incoming_status)" == *"failed:"* ]]; then
      out=$(mj_op target get status --incoming -v 2>&1 | grep -w failed || true)
      fx_log "failed shards, reset: $out"
      FX_NOTE+="reset-failed "
      mj_op target reset failed shard --all >&2 || true
    fi
    mj_check_alive || return 1
  done
}

# Waits (at most 300 s) for the initial synchronization to end: the target
# equals the source. WHAT names the step that waits for it.
fx_initial_sync_done() {
  mj_compare 300 >"$MJ_DIR/compare.out" 2>&1 && return 0
  cat "$MJ_DIR/compare.out" >&2
  fx_log "the initial synchronization did not converge before $1"
  return 1
}

# One result line: fault|phase|seed|converged|seconds|documents|note
fx_result() {
  echo "$FX_FAULT|$FX_PHASE|$FX_SEED|$1|$2|$3|${FX_NOTE% }"
}

fx_proxy_bin() { echo "$MJ_BUILD/tools/fault-proxy/vz-fault-proxy"; }

# Chooses a port for a fault proxy in front of each master of both data
# centers, and makes them the endpoints the masters hand the other data
# center: every call between the data centers (the queue's fetches and
# commits among them) passes a proxy. Call before the masters start.
fx_plan_proxies() {
  local dc i list
  local -a ports
  read -ra ports <<<"$(mj_free_ports $((2 * MJ_MASTERS)))"
  FX_PROXY_PORTS=("${ports[@]}")
  for dc in source target; do
    list=""
    for ((i = 0; i < MJ_MASTERS; i++)); do
      list+="${list:+,}https://127.0.0.1:${ports[i]}"
    done
    MJ_EXTERNAL[$dc]=$list
    ports=("${ports[@]:MJ_MASTERS}")
  done
}

# Starts the proxies of fx_plan_proxies, each losing the share FAULTS names
# ("fetch=0.1,seed=7") of the answers through it. A proxy shows the masters'
# certificate, and in place of a client's verified certificate presents the
# data center's client keyfile, which is the certificate the other data
# center's masters present.
fx_start_proxies() {
  local faults=$1 dc i n=0 port
  [[ -x "$(fx_proxy_bin)" ]] || {
    fx_log "no fault proxy in $MJ_BUILD (build the target vz-fault-proxy)"
    return 1
  }
  for dc in source target; do
    for ((i = 1; i <= MJ_MASTERS; i++)); do
      port=${FX_PROXY_PORTS[n]}
      n=$((n + 1))
      mj_start "$dc-proxy-$i" proxy "https://127.0.0.1:$port" "$(fx_proxy_bin)" \
        --listen="127.0.0.1:$port" --upstream="${MJ_WHERE[$dc-master-$i]}" --faults="$faults" \
        --keyfile="$MJ_DIR/$dc/tls.keyfile" --client-cafile="$MJ_DIR/$dc/client-auth-ca.crt" \
        --upstream-cacert="$MJ_DIR/tls-ca.crt" --client-keyfile="$MJ_DIR/$dc/client-auth.keyfile"
    done
  done
}

# The body of a cell; runs in a subshell of fx_cell.
fx_cell_body() {
  local fault=$FX_FAULT phase=$FX_PHASE bound t0 seconds docs out stop_pid=""
  bound=${FX_BOUND[$fault]}
  mkdir -p "$MJ_DIR/logs"
  mj_make_secrets || return 1
  [[ "$fault" == drop-* ]] && fx_plan_proxies
  mj_start_cluster source || return 1
  mj_start_cluster target || return 1
  mj_make_schema || return 1
  mj_load 1000 2 || return 1
  # Enough documents that the initial copy lasts while the fault hits it.
  if [[ "$phase" == initial ]]; then mj_load 2000 10 || return 1; fi
  mj_start_data_center source || return 1
  mj_start_data_center target || return 1
  if [[ "$fault" == drop-* ]]; then
    local share=fetch
    [[ "$fault" == drop-commit ]] && share=commit
    # Each proxy draws from its own generator on its own stream of requests.
    fx_start_proxies "$share=0.1,seed=$FX_SEED" || return 1
  fi
  mj_wait_data_center source 180 || return 1
  mj_wait_data_center target 180 || return 1

  # The dropped answers hit the initial copy and the streaming of writes.
  [[ "$phase" == all ]] && mj_load 200 15 background
  mj_configure_sync >&2 || {
    fx_log "configure sync failed"
    return 1
  }
  case "$phase" in
    inventory) ;;
    initial)
      fx_wait_initial_copy 120 || FX_NOTE+="initial-copy-not-seen "
      ;;
    streaming)
      # Streaming starts once the initial copy is over: the target equals
      # the source; then the source takes writes, and the fault hits while
      # they flow.
      fx_initial_sync_done "the writes" || return 1
      if [[ "$fault" == pause ]]; then
        # About 150 writes a second through the pause and 5 s beyond.
        fx_rand 2 6
        mj_load 150 $((FX_RAND + FX_PAUSE_SECONDS + 5)) background
      else
        mj_load 200 15 background
        fx_rand 2 6
      fi
      sleep "$FX_RAND"
      ;;
    stop)
      fx_initial_sync_done "the stop" || return 1
      mj_load 200 3 || return 1
      mj_compare 120 >"$MJ_DIR/compare.out" 2>&1 || return 1
      mj_op target stop sync >"$MJ_DIR/logs/stop-sync.log" 2>&1 &
      stop_pid=$!
      fx_rand 0 9
      sleep "0.$FX_RAND"
      ;;
    all) ;;
  esac
  t0=$SECONDS
  if [[ "$fault" != drop-* ]]; then
    fx_inject "$fault" || {
      fx_log "the fault could not be injected"
      return 1
    }
  fi
  if [[ -n "$stop_pid" ]]; then
    wait "$stop_pid" || {
      FX_NOTE+="stop-sync-command-failed "
      fx_log "stop sync ended with an error: $(tail -n 3 "$MJ_DIR/logs/stop-sync.log")"
    }
    fx_wait_inactive "$bound" || {
      fx_log "the incoming synchronization is not inactive after $bound s: $(fx_incoming_status)"
      return 1
    }
  fi
  mj_load_running && mj_wait_load
  fx_converge "$bound" "$phase" || {
    fx_log "the target does not equal the source $bound s after the fault"
    return 1
  }
  seconds=$((SECONDS - t0))
  docs=$(fx_count_documents)
  if [[ "$phase" != stop ]]; then
    out=$(mj_op target check sync --barrier 2>&1) || true
    grep -q "The whole data is the same." <<<"$out" || {
      echo "$out" >&2
      fx_log "check sync did not report the whole data the same"
      return 1
    }
  fi
  mj_check_alive || return 1
  if [[ "$fault" == drop-* ]]; then
    FX_NOTE+="$(cat "$MJ_DIR"/logs/*-proxy-*.log | grep -c 'answer dropped by the fault proxy') answers dropped "
  fi
  echo "$seconds $docs" >"$MJ_DIR/cell.result"
}

# SIGTERM for every running process of a kind; one that still runs once its
# stop limit has passed has the stacks of its threads written to
# logs/NAME.stacks (with gdb, when installed), to show where its stop hangs. mj_stop_all does the rest.
fx_stop_with_stacks() {
  local kind=$1 name pid
  mj_term_kind "$kind" && return 0
  command -v gdb >/dev/null || return 0
  for name in "${MJ_NAMES[@]}"; do
    pid=${MJ_PID[$name]:-}
    if [[ -n "$pid" && "${MJ_KIND[$name]}" == "$kind" ]] && mj_running "$pid"; then
      timeout 60 gdb -p "$pid" -batch -ex 'thread apply all bt' >"$MJ_DIR/logs/$name.stacks" 2>&1 || true
      fx_log "$name did not stop within $(mj_stop_limit "$kind") s; its stacks are in logs/$name.stacks"
    fi
  done
}

# The supervisor's restarts go into the note ("restarted: NAME (STATUS,...)").
# A worker ends by itself with status 1 (its registration was dropped, or it
# could not get its configuration in time) and 137 is the fault's own
# SIGKILL; any other status (a crash) fails the cell.
fx_note_restarts() {
  local name statuses status
  while read -r name statuses; do
    [[ -n "$name" ]] || continue
    FX_NOTE+="restarted: $name ($statuses) "
    for status in ${statuses//,/ }; do
      [[ "$status" == 1 || "$status" == 137 ]] ||
        echo "$name ended with status $status and was restarted" >>"$MJ_DIR/stop.failed"
    done
  done < <(mj_restarts)
}

# Stops every process of the cell by its PID; a process of ours that ended
# badly (a crash, a sanitizer report, no stop within its limit) is written to
# stop.failed, and the cell fails.
fx_stop_cell() {
  # A worker the cell stopped with SIGSTOP (an interrupted pause) must go on
  # to take its SIGTERM.
  [[ -z "$FX_PAUSED_PID" ]] || kill -CONT "$FX_PAUSED_PID" 2>/dev/null || true
  fx_stop_with_stacks worker
  fx_stop_with_stacks master
  mj_stop_all 2>"$MJ_DIR/stop.err" || true
  cat "$MJ_DIR/stop.err" >&2
  grep '^main job: ' "$MJ_DIR/stop.err" | sed 's/^main job: //; s/ (PID [0-9]*)//' >"$MJ_DIR/stop.failed" || true
  grep -l 'pure virtual method called\|ERROR: AddressSanitizer\|runtime error:' "$MJ_DIR"/logs/*.log 2>/dev/null |
    sed 's|.*/||; s|\.log$| reported a crash or sanitizer error|' >>"$MJ_DIR/stop.failed" || true
  fx_note_restarts
  echo "${FX_NOTE% }" >"$MJ_DIR/cell.note"
}

# Runs one cell in a subshell with its own processes, stopped by PID on
# every way out; prints its result line.
fx_cell() {
  FX_FAULT=$1 FX_PHASE=$2 FX_SEED=$3
  FX_CELL="$FX_FAULT@$FX_PHASE seed $FX_SEED"
  local dir status=0 seconds docs
  dir=$(mktemp -d "$FX_DIR/$FX_FAULT-$FX_PHASE-$FX_SEED.XXXX")
  (
    # The shell of the cell, for scripts/faults.sh to stop on an interrupt.
    echo "$BASHPID" >"$dir/cell.pid"
    MJ_DIR=$dir
    FX_NOTE=""
    # The same seed makes the same choices (bash's generator).
    RANDOM=$((FX_SEED * 7919 + ${#FX_FAULT} * 131 + ${#FX_PHASE}))
    # A second signal while the processes are being stopped must not cut
    # the stop short.
    trap 'trap "" INT TERM; fx_stop_cell' EXIT
    trap 'exit 130' INT TERM
    fx_log "files in $MJ_DIR"
    fx_cell_body
  ) >"$dir/cell.log" 2>&1 || status=$?
  rm -f "$dir/cell.pid"
  local note
  note=$(cat "$dir/cell.note" 2>/dev/null || true)
  FX_NOTE="$note"
  if [[ -s "$dir/stop.failed" ]]; then
    FX_NOTE+="${FX_NOTE:+ }$(tr '\n' ';' <"$dir/stop.failed")"
    status=1
  fi
  if ((status == 0)) && [[ -f "$dir/cell.result" ]]; then
    read -r seconds docs <"$dir/cell.result"
    fx_result yes "$seconds" "$docs"
    [[ "${FX_KEEP:-0}" == 1 ]] || rm -rf "$dir"
    return 0
  fi
  FX_NOTE+="${FX_NOTE:+ }files in $dir"
  fx_result no - -
  return 1
}
