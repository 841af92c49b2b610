# shellcheck shell=bash
# The main job on one machine, as bash functions: a source and a target
# emulated cluster, the sync masters and workers of both data centers, data on
# the source, the synchronization, and the stop of every process by its PID.
# scripts/run.sh runs it for a user; test/main_job_test.sh runs it as a test.
#
# Source this file, set MJ_BUILD (a build tree holding the program and the
# emulator) and MJ_DIR (an empty scratch directory), then call the functions.
# Every function returns non-zero on failure after saying why on stderr.

MJ_SELF_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
MJ_MASTERS=${MJ_MASTERS:-2}  # sync masters per data center
MJ_DBSERVERS=${MJ_DBSERVERS:-3}  # DB servers per emulated cluster (one worker each)
MJ_NAMES=()                  # started processes, in order of start
declare -A MJ_PID=() MJ_WHERE=() MJ_KIND=() MJ_SUPERVISED=()
# The endpoints that a data center's masters hand the other data center
# (their master.endpoint), by data center; their own when not set. The fault
# matrix puts proxies there.
declare -A MJ_EXTERNAL=()
# Workers run under a supervisor (scripts/lib/supervise.sh) that starts one
# again 1 s after it ended with a status other than 0, as a deployment's
# service manager does: a worker whose registration the masters dropped (a
# lease that ran out while no master answered) ends on purpose and counts on
# that. MJ_SUPERVISE=0 starts them bare.
MJ_SUPERVISE=${MJ_SUPERVISE:-1}

mj_bin() { echo "$MJ_BUILD/src/cmd/vivodareze/vivodareze"; }
# The allocator setting the program cannot make for itself, which glibc reads
# only from the environment at start: each thread keeps 256 freed small blocks
# of each size for its own next allocations (glibc's default is 7). A
# deployment sets it in the service's environment; the program sets the rest
# of its allocator policy itself and logs at start what is in force. An
# operator's own GLIBC_TUNABLES come first; a setting they name stands.
mj_tunables() { echo "${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.tcache_count=256"; }
mj_emulator_bin() { echo "$MJ_BUILD/tools/cluster-emulator/$1"; }
mj_say() { echo "== [$(date -u +%H:%M:%S), ${SECONDS} s] $*"; }
mj_fail() {
  echo "main job: $*" >&2
  return 1
}

# Prints N free TCP ports of 127.0.0.1 (all held open together while they
# are chosen, so the N differ). The processes bind them only later, so they
# are taken below the kernel's ephemeral range where it has room: a port the
# kernel hands out itself (to a server bound to port 0, or to an outgoing
# connection) may be one just chosen here, as seen when other tests ran
# alongside. Otherwise the system picks them.
mj_free_ports() {
  python3 - "$1" <<'EOF'
import random, socket, sys
n = int(sys.argv[1])
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    low = 0
candidates = list(range(10000, low)) if low - 10000 >= 1000 else []
random.SystemRandom().shuffle(candidates)
held = []
def take(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        return False
    held.append(s)
    return True
for port in candidates:
    if len(held) == n:
        break
    take(port)
while len(held) < n:
    take(0)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}

# Starts a process in its own session (so a Ctrl-C at the terminal reaches
# only the script, which stops it by PID), its output in logs/NAME.log.
#   mj_start NAME KIND WHERE COMMAND...
mj_start() {
  local name=$1 kind=$2 where=$3
  shift 3
  mkdir -p "$MJ_DIR/logs"
  setsid "$@" >"$MJ_DIR/logs/$name.log" 2>&1 </dev/null &
  MJ_PID[$name]=$!
  MJ_KIND[$name]=$kind
  MJ_WHERE[$name]=$where
  MJ_NAMES+=("$name")
}

# mj_start under the supervisor; MJ_PID holds the supervisor's PID (it ends
# only when stopped), mj_command_pid the PID of the command's current run.
mj_start_supervised() {
  local name=$1
  mkdir -p "$MJ_DIR/supervise"
  : >"$MJ_DIR/supervise/$name.restarts"
  mj_start "$name" "$2" "$3" "$MJ_SELF_DIR/supervise.sh" "$MJ_DIR/supervise/$name.pid" \
    "$MJ_DIR/supervise/$name.restarts" "${@:4}"
  MJ_SUPERVISED[$name]=1
}

# The PID of a started command (for a supervised one: of its current run,
# waiting up to 5 s for a restart to begin).
mj_command_pid() {
  local name=$1 pid
  if [[ -z "${MJ_SUPERVISED[$name]:-}" ]]; then
    echo "${MJ_PID[$name]}"
    return 0
  fi
  for _ in $(seq 1 50); do
    pid=$(cat "$MJ_DIR/supervise/$name.pid" 2>/dev/null || true)
    [[ -n "$pid" ]] && mj_running "$pid" && echo "$pid" && return 0
    sleep 0.1
  done
  return 1
}

# The supervised processes that were restarted, one line each:
# "NAME STATUS,STATUS,..." (the statuses they ended with).
mj_restarts() {
  local name
  for name in "${MJ_NAMES[@]}"; do
    [[ -s "$MJ_DIR/supervise/$name.restarts" ]] || continue
    echo "$name $(cut -d' ' -f1 "$MJ_DIR/supervise/$name.restarts" | paste -sd,)"
  done
}

mj_log_tail() {
  echo "--- last lines of $MJ_DIR/logs/$1.log:" >&2
  tail -n "${2:-20}" "$MJ_DIR/logs/$1.log" >&2 || true
}

# Fails (naming it and showing its log) when a started process has ended,
# except the load processes, which end by themselves.
mj_check_alive() {
  local name
  for name in "${MJ_NAMES[@]}"; do
    [[ -n "${MJ_PID[$name]:-}" && "${MJ_KIND[$name]}" != load ]] || continue
    if ! mj_running "${MJ_PID[$name]}"; then
      mj_log_tail "$name"
      mj_fail "$name (PID ${MJ_PID[$name]}) has ended"
      return 1
    fi
  done
}

# Stops every started process that still runs, in groups: the load, the
# workers (they unregister from their masters), the masters, the proxies in
# front of them (if any), the clusters.
# Each group gets SIGTERM and up to 30 s to end (the workers 45 s: a worker
# tries to unregister for up to 15 s after its tasks have stopped, and a
# loaded test machine may add to both), then SIGKILL. Fails when a
# program of ours ended with a status other than 0 (a crash, a sanitizer
# report, a failed stop).
mj_stop_all() {
  local kind name pid status bad=0
  for kind in load worker master proxy cluster; do
    mj_term_kind "$kind" || true
    for name in "${MJ_NAMES[@]}"; do
      pid=${MJ_PID[$name]:-}
      [[ -n "$pid" && "${MJ_KIND[$name]}" == "$kind" ]] || continue
      if mj_running "$pid"; then
        echo "main job: $name (PID $pid) did not stop within $(mj_stop_limit "$kind") s; killed" >&2
        # A supervisor and the command it runs are one process group.
        if [[ -n "${MJ_SUPERVISED[$name]:-}" ]]; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
        kill -KILL "$pid" 2>/dev/null || true
        bad=1
      fi
      status=0
      wait "$pid" 2>/dev/null || status=$?
      # The load tool is stopped on purpose when it still runs.
      if [[ "$kind" != load && $status -ne 0 ]]; then
        echo "main job: $name (PID $pid) ended with status $status" >&2
        mj_log_tail "$name" 10
        bad=1
      fi
      MJ_PID[$name]=""
    done
  done
  local restarted
  restarted=$(mj_restarts)
  [[ -z "$restarted" ]] || echo "Restarted by the supervisor (name, statuses it ended with): ${restarted//$'\n'/; }" >&2
  return $bad
}

# Seconds a process of a kind may take to stop after SIGTERM.
mj_stop_limit() {
  [[ "$1" == worker ]] && echo 45 || echo 30
}

# SIGTERM for every running process of a kind, then up to its stop limit for
# them to end; fails when one still runs.
mj_term_kind() {
  local kind=$1 name pid running
  for name in "${MJ_NAMES[@]}"; do
    pid=${MJ_PID[$name]:-}
    [[ -n "$pid" && "${MJ_KIND[$name]}" == "$kind" ]] && kill -TERM "$pid" 2>/dev/null || true
  done
  for _ in $(seq 1 $(($(mj_stop_limit "$kind") * 10))); do
    running=0
    for name in "${MJ_NAMES[@]}"; do
      pid=${MJ_PID[$name]:-}
      [[ -n "$pid" && "${MJ_KIND[$name]}" == "$kind" ]] && mj_running "$pid" && running=1
    done
    ((running)) || return 0
    sleep 0.1
  done
  return 1
}

# True while the process runs (a process that ended but is not yet reaped
# does not count). One read of its state, without a fork: bash reaps its
# children whenever one ends, and a process that was a zombie at a first look
# (kill -0) may be gone at a second, whose empty answer then read as running.
mj_running() {
  local stat
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ -n "$stat" && "${stat%% *}" != Z ]]
}

# Secrets, certificates and keyfiles, made with the program's own `create`
# commands: a TLS CA for every server certificate; per data center the
# cluster's JWT secret, the root password of its emulator, the masters' JWT
# secret, a TLS keyfile for its masters and a client-authentication CA with
# a keyfile that its operators (and the other data center's masters) use.
# The client keyfile is named by an e-mail address: without one its subject
# would be the CA's own, and TLS peers would take it for a self-signed
# certificate and refuse it ("unknown ca").
mj_make_secrets() {
  local bin dc out bad=0
  local -A pid=()
  bin=$(mj_bin)
  out=$("$bin" create tls ca --cert="$MJ_DIR/tls-ca.crt" --key="$MJ_DIR/tls-ca.key" 2>&1) || {
    echo "$out" >&2
    mj_fail "create tls ca failed"
    return 1
  }
  # The data centers' secrets do not depend on each other: made side by side
  # (in a sanitizer build each command takes a second or more to start).
  for dc in source target; do
    mkdir -p "$MJ_DIR/$dc"
    mj_make_dc_secrets "$bin" "$dc" >>"$MJ_DIR/logs/create-$dc.log" 2>&1 &
    pid[$dc]=$!
  done
  for dc in source target; do
    wait "${pid[$dc]}" && continue
    mj_log_tail "create-$dc"
    mj_fail "a create command failed for the $dc data center"
    bad=1
  done
  return $bad
}

# The secrets of one data center; the commands that do not need each other's
# files run side by side. Their output goes to standard output, one line at a
# time.
mj_make_dc_secrets() {
  local bin=$1 dc=$2 pid bad=0
  local -a pids=()
  "$bin" create jwt-secret --secret="$MJ_DIR/$dc/cluster.jwt" &
  pids+=($!)
  "$bin" create jwt-secret --secret="$MJ_DIR/$dc/master.jwt" &
  pids+=($!)
  "$bin" create jwt-secret --secret="$MJ_DIR/$dc/root.password" --length=16 &
  pids+=($!)
  "$bin" create tls keyfile --cacert="$MJ_DIR/tls-ca.crt" --cakey="$MJ_DIR/tls-ca.key" \
    --host=127.0.0.1,localhost --keyfile="$MJ_DIR/$dc/tls.keyfile" &
  pids+=($!)
  {
    "$bin" create client-auth ca --cert="$MJ_DIR/$dc/client-auth-ca.crt" --key="$MJ_DIR/$dc/client-auth-ca.key" &&
      "$bin" create client-auth keyfile --cacert="$MJ_DIR/$dc/client-auth-ca.crt" \
        --cakey="$MJ_DIR/$dc/client-auth-ca.key" --keyfile="$MJ_DIR/$dc/client-auth.keyfile" \
        --email="operator@$dc.example"
  } &
  pids+=($!)
  for pid in "${pids[@]}"; do
    wait "$pid" || bad=1
  done
  return $bad
}

# Starts the emulated cluster of each data center named (3 agents, 2
# coordinators, MJ_DBSERVERS DB servers), all at once, and waits for their
# endpoints files.
#   mj_start_cluster DC...
mj_start_cluster() {
  local dc
  for dc in "$@"; do
    mj_start "$dc-cluster" cluster "" "$(mj_emulator_bin cluster-emulator)" \
      --jwt-secret-file="$MJ_DIR/$dc/cluster.jwt" --root-password-file="$MJ_DIR/$dc/root.password" \
      --endpoints-file="$MJ_DIR/$dc/endpoints.json" --dbservers="$MJ_DBSERVERS"
  done
  for dc in "$@"; do
    mj_wait_cluster "$dc" || return 1
  done
}

mj_wait_cluster() {
  local dc=$1
  for _ in $(seq 1 600); do
    if [[ -s "$MJ_DIR/$dc/endpoints.json" ]]; then
      MJ_WHERE[$dc-cluster]="coordinators $(jq -r '.coordinators | join(", ")' "$MJ_DIR/$dc/endpoints.json")"
      return 0
    fi
    mj_check_alive || return 1
    sleep 0.1
  done
  mj_fail "the $dc cluster emulator wrote no endpoints within 60 s"
}

mj_coordinator() { jq -r '.coordinators[0]' "$MJ_DIR/$1/endpoints.json"; }
mj_coordinators() { jq -r '.coordinators | join(",")' "$MJ_DIR/$1/endpoints.json"; }
mj_root_auth() { echo "root:$(cat "$MJ_DIR/$1/root.password")"; }

# One call of the database's HTTP interface as root; fails on an HTTP error.
mj_db_call() {
  local dc=$1 method=$2 path=$3 body=${4:-}
  local args=(-sS --fail-with-body -u "$(mj_root_auth "$dc")" -X "$method")
  [[ -n "$body" ]] && args+=(-H 'Content-Type: application/json' -d "$body")
  curl "${args[@]}" "$(mj_coordinator "$dc")$path" >/dev/null || mj_fail "$method $path on the $dc cluster failed"
}

# What the source holds besides documents: databases, collections with
# several shards (one with two copies of each shard), indexes, views,
# analyzers and users. MJ_DATA lists "database:collection,collection ..."
# for the load tool.
mj_make_schema() {
  local dc=source db
  MJ_DATA="_system:orders,customers shop:products,carts,invoices logs:events"
  for db in shop logs; do
    mj_db_call $dc POST /_api/database "{\"name\":\"$db\"}" || return 1
  done
  mj_db_call $dc POST /_api/collection '{"name":"orders","numberOfShards":4,"replicationFactor":2}' || return 1
  mj_db_call $dc POST /_api/collection '{"name":"customers","numberOfShards":2}' || return 1
  mj_db_call $dc POST /_db/shop/_api/collection '{"name":"products","numberOfShards":3}' || return 1
  mj_db_call $dc POST /_db/shop/_api/collection '{"name":"carts","numberOfShards":5}' || return 1
  mj_db_call $dc POST /_db/shop/_api/collection '{"name":"invoices","numberOfShards":2,"replicationFactor":2}' || return 1
  mj_db_call $dc POST /_db/logs/_api/collection '{"name":"events","numberOfShards":6}' || return 1
  mj_db_call $dc POST '/_api/index?collection=orders' '{"type":"persistent","fields":["filler"],"name":"byFiller"}' || return 1
  mj_db_call $dc POST '/_db/shop/_api/index?collection=products' \
    '{"type":"persistent","fields":["filler"],"sparse":true,"name":"byFiller"}' || return 1
  mj_db_call $dc POST '/_db/logs/_api/index?collection=events' '{"type":"ttl","fields":["at"],"expireAfter":86400}' || return 1
  mj_db_call $dc POST /_db/shop/_api/analyzer \
    '{"name":"lowercase","type":"norm","properties":{"locale":"en","case":"lower"},"features":["frequency"]}' || return 1
  mj_db_call $dc POST /_db/shop/_api/view \
    '{"name":"productSearch","type":"sorvelsearch","links":{"products":{"includeAllFields":true}}}' || return 1
  mj_db_call $dc POST /_db/logs/_api/view '{"name":"eventSearch","type":"sorvelsearch"}' || return 1
  mj_db_call $dc POST /_api/user '{"user":"reporter","passwd":"not-a-real-password","active":true}' || return 1
  mj_db_call $dc PUT /_api/user/reporter/database/shop '{"grant":"ro"}' || return 1
}

# Writes on the source with the emulator's load tool, one process per
# database: inserts, replaces and removes at RATE documents per second in
# all, for SECONDS. Each call writes documents of its own keys ("r1-0",
# "r1-1", ..., then "r2-0", ...). With "background" it returns at once
# (mj_wait_load waits).
#   mj_load RATE SECONDS [background]
mj_load() {
  local rate=$1 seconds=$2 mode=${3:-} entry db colls per
  local -a entries
  read -ra entries <<<"$MJ_DATA"
  per=$(((rate + ${#entries[@]} - 1) / ${#entries[@]}))
  MJ_LOADS=()
  MJ_LOAD_ROUND=$((${MJ_LOAD_ROUND:-0} + 1))
  for entry in "${entries[@]}"; do
    db=${entry%%:*} colls=${entry#*:}
    MJ_LOAD_COUNT=$((${MJ_LOAD_COUNT:-0} + 1))
    mj_start "load-$MJ_LOAD_COUNT-$db" load "$db: $colls" "$(mj_emulator_bin cluster-emulator-load)" \
      --endpoints="$(mj_coordinators source)" --database="$db" --collections="$colls" --no-create --key-prefix="r$MJ_LOAD_ROUND-" \
      --rate="$per" --duration="$seconds" --root-password-file="$MJ_DIR/source/root.password"
    MJ_LOADS+=("load-$MJ_LOAD_COUNT-$db")
  done
  [[ "$mode" == background ]] || mj_wait_load
}

# Waits for the load processes of the last mj_load; fails when one did not
# write every document.
mj_wait_load() {
  local name status bad=0
  for name in "${MJ_LOADS[@]}"; do
    status=0
    wait "${MJ_PID[$name]}" || status=$?
    MJ_PID[$name]=""
    if ((status != 0)); then
      mj_log_tail "$name" 5
      mj_fail "the load on ${MJ_WHERE[$name]} ended with status $status"
      bad=1
    fi
  done
  return $bad
}

mj_load_running() {
  local name
  for name in "${MJ_LOADS[@]}"; do
    [[ -n "${MJ_PID[$name]}" ]] && mj_running "${MJ_PID[$name]}" && return 0
  done
  return 1
}

mj_master_endpoints() {
  local dc=$1 name list=()
  for name in "${MJ_NAMES[@]}"; do
    [[ "$name" == "$dc-master-"* ]] && list+=("${MJ_WHERE[$name]}")
  done
  local IFS=,
  echo "${list[*]}"
}

# The connection flags of an operator command run against a data center's
# masters: their endpoints and the CA of their certificates.
mj_operator_flags() {
  echo "--master.endpoint=$(mj_master_endpoints "$1") --master.cacert=$MJ_DIR/tls-ca.crt"
}

# Runs an operator command against a data center's masters, as the root user
# of its cluster (the masters check the user with the cluster); the password
# goes through the environment, not the command line:
#   mj_op DC COMMAND... [FLAGS...]
mj_op() {
  local dc=$1
  shift
  # shellcheck disable=SC2046
  VIVODAREZE_AUTH_USER=root VIVODAREZE_AUTH_PASSWORD="$(cat "$MJ_DIR/$dc/root.password")" \
    "$(mj_bin)" "$@" $(mj_operator_flags "$dc")
}

# Starts, for each data center named, its sync masters and one sync worker per
# DB server of its cluster, each on 127.0.0.1 at a free port (mj_free_ports). The workers
# are not bound to their DB server (no --dbserver.endpoint): the masters place
# a shard's task on any worker of the leader's host, and here every DB server
# shares the host 127.0.0.1, so a bound worker would get shards whose leader
# it may not reach.
#   mj_start_data_center DC...
mj_start_data_center() {
  local dc used=0
  local -a ports
  local -A count=()
  for dc in "$@"; do
    count[$dc]=$((MJ_MASTERS + $(jq '.dbservers | length' "$MJ_DIR/$dc/endpoints.json")))
    used=$((used + count[$dc]))
  done
  read -ra ports <<<"$(mj_free_ports "$used")"
  used=0
  for dc in "$@"; do
    mj_start_data_center_at "$dc" "${ports[@]:used:count[$dc]}"
    used=$((used + count[$dc]))
  done
}

# The processes of one data center on the given ports: the masters' first,
# then one per DB server.
mj_start_data_center_at() {
  local dc=$1 i port coordinators masters
  shift
  local -a ports=("$@") dbservers
  mapfile -t dbservers < <(jq -r '.dbservers[]' "$MJ_DIR/$dc/endpoints.json")
  coordinators=$(mj_coordinators "$dc")
  masters=""
  for ((i = 0; i < MJ_MASTERS; i++)); do
    masters+="${masters:+,}https://127.0.0.1:${ports[i]}"
  done
  # Every master names all masters of its data center: the list the workers
  # and the other data center are handed. Each cluster keeps its own root
  # user (and password): the synchronization leaves it out.
  for ((i = 0; i < MJ_MASTERS; i++)); do
    port=${ports[i]}
    mj_start "$dc-master-$((i + 1))" master "https://127.0.0.1:$port" \
      env GLIBC_TUNABLES="$(mj_tunables)" "$(mj_bin)" run master \
      --server.host=127.0.0.1 --server.port="$port" --server.endpoint="https://127.0.0.1:$port" \
      --master.endpoint="${MJ_EXTERNAL[$dc]:-$masters}" --server.keyfile="$MJ_DIR/$dc/tls.keyfile" \
      --server.client-cafile="$MJ_DIR/$dc/client-auth-ca.crt" --master.jwt-secret="$MJ_DIR/$dc/master.jwt" \
      --cluster.endpoint="$coordinators" --cluster.jwt-secret="$MJ_DIR/$dc/cluster.jwt" \
      --cluster.exclude-root-user --pid-file="$MJ_DIR/$dc/master-$((i + 1)).pid"
  done
  for ((i = 0; i < ${#dbservers[@]}; i++)); do
    port=${ports[MJ_MASTERS + i]}
    "$( ((MJ_SUPERVISE)) && echo mj_start_supervised || echo mj_start)" \
      "$dc-worker-$((i + 1))" worker "https://127.0.0.1:$port" \
      env GLIBC_TUNABLES="$(mj_tunables)" "$(mj_bin)" run worker \
      --server.host=127.0.0.1 --server.port="$port" --server.endpoint="https://127.0.0.1:$port" \
      --master.endpoint="$masters" --master.cacert="$MJ_DIR/tls-ca.crt" --master.jwt-secret="$MJ_DIR/$dc/master.jwt" \
      --pid-file="$MJ_DIR/$dc/worker-$((i + 1)).pid"
  done
}

# Waits until the masters of a data center answer and every worker of the
# data center is registered with them (at most LIMIT seconds, 120 by default).
mj_wait_data_center() {
  local dc=$1 limit=${2:-120} name out missing start=$SECONDS
  while true; do
    mj_check_alive || return 1
    missing=""
    if out=$(mj_op "$dc" get workers 2>&1); then
      for name in "${MJ_NAMES[@]}"; do
        [[ "$name" == "$dc-worker-"* ]] || continue
        grep -qF "${MJ_WHERE[$name]%% *}" <<<"$out" || missing+=" $name"
      done
      [[ -z "$missing" ]] && return 0
    else
      missing=" (the masters did not answer: $(tail -n 1 <<<"$out"))"
    fi
    if ((SECONDS - start >= limit)); then
      echo "$out" >&2
      mj_fail "the $dc data center is not ready after $limit s; not registered:$missing"
      return 1
    fi
    sleep 1
  done
}

# `configure sync` on the target, from the source's masters.
mj_configure_sync() {
  mj_op target configure sync --source.endpoint="$(mj_master_endpoints source)" \
    --source.cacert="$MJ_DIR/tls-ca.crt" --master.keyfile="$MJ_DIR/source/client-auth.keyfile"
}

# Compares every database, collection, index, view, analyzer, user and
# document of both clusters; with WAIT seconds, until they are equal, a pass
# every PAUSE seconds (3 by default: each pass reads every document of both
# clusters, a CPU-second or so of the emulators and the comparison, and the
# waits here are for copies that take tens of seconds).
mj_compare() {
  python3 "$MJ_SELF_DIR/compare-clusters.py" "$(mj_coordinator source)" "$(mj_coordinator target)" \
    --source-password-file="$MJ_DIR/source/root.password" \
    --target-password-file="$MJ_DIR/target/root.password" --wait="${1:-0}" --pause="${2:-3}"
}

# What ran where, and the commands to look at it.
mj_print_summary() {
  local name
  echo
  echo "What ran where (logs in $MJ_DIR/logs):"
  for name in "${MJ_NAMES[@]}"; do
    [[ "${MJ_KIND[$name]}" == load ]] && continue
    printf '  %-16s PID %-8s %s\n' "$name" "${MJ_PID[$name]:-ended}" "${MJ_WHERE[$name]}"
  done
}

mj_print_commands() {
  local bin
  bin=$(mj_bin)
  cat <<EOF

Try the operator commands on the target's masters (as root of the target
cluster; the source's masters take $(mj_operator_flags source)
and the password in $MJ_DIR/source/root.password):

  export VIVODAREZE_AUTH_USER=root VIVODAREZE_AUTH_PASSWORD=\$(cat $MJ_DIR/target/root.password)
  flags="$(mj_operator_flags target)"
  $bin get status -v \$flags
  $bin get masters \$flags
  $bin get workers \$flags
  $bin get tasks \$flags
  $bin check sync \$flags
  $bin stop sync \$flags

The clusters (user root, password in $MJ_DIR/<source|target>/root.password):
  source: $(mj_coordinator source)
  target: $(mj_coordinator target)
EOF
}
