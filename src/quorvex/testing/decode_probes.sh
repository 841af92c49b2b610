#!/usr/bin/env bash
# One-off measures of the first-generation client's peak memory on huge and
# hostile answers, on an optimised build (not tests: the decode_bounds tests
# bound the decode's heap in the test build).
#
#   cmake -S . -B build/probe -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_TESTS=ON \
#     "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
#   cmake --build build/probe --target vz-quorvex-decode-probe vivodareze cluster-emulator
#   src/quorvex/testing/decode_probes.sh build/probe [SECONDS]      (ONLY_MASTER=1: the second part alone)
# (the release tree's flags; test support, which the probe links, needs VZ_TESTS)
#
# 1. vz-quorvex-decode-probe in one process: a 200 MiB cursor answer read
#    document by document, a 20 MiB agency answer of `"",`, a 20 MiB agency
#    tree of distinct tiny members read into a map (peak RSS of the process).
# 2. `run master` whose cluster names hostile_agency_proxy.py as its only
#    agent, which answers every agency read with 20 MiB of `"",`: the
#    master's peak RSS (VmHWM) after SECONDS (60) of re-reading.
# Every process started is stopped by its PID, also on failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?build tree}" && pwd)
seconds=${2:-60}

probe=$build/src/quorvex/testing/vz-quorvex-decode-probe
if [[ -z ${ONLY_MASTER:-} ]]; then
  for kind_size in "cursor 200" "agency 20" "tiny 20"; do
    # shellcheck disable=SC2086
    "$probe" $kind_size
  done
fi

export MJ_BUILD=$build MJ_DIR
MJ_DIR=$(mktemp -d /tmp/vz-decode-probes.XXXXXX)
# shellcheck source=../../../scripts/lib/main-job.sh
source "$root/scripts/lib/main-job.sh"
trap 'mj_stop_all >/dev/null 2>&1 || true; rm -rf "$MJ_DIR"' EXIT
mkdir -p "$MJ_DIR/logs"
mj_make_secrets
mj_start_cluster source
mj_start agency-proxy proxy "" python3 "$root/src/quorvex/testing/hostile_agency_proxy.py" \
  "$(mj_coordinator source)" $((20 << 20)) "$MJ_DIR/proxy.port"
for _ in $(seq 1 100); do [[ -s $MJ_DIR/proxy.port ]] && break; sleep 0.1; done
proxy="http://127.0.0.1:$(cat "$MJ_DIR/proxy.port")"
read -r port < <(mj_free_ports 1)
mj_start master master "https://127.0.0.1:$port" "$(mj_bin)" run master \
  --server.host=127.0.0.1 --server.port="$port" --server.endpoint="https://127.0.0.1:$port" \
  --master.endpoint="https://127.0.0.1:$port" --server.keyfile="$MJ_DIR/source/tls.keyfile" \
  --server.client-cafile="$MJ_DIR/source/client-auth-ca.crt" --master.jwt-secret="$MJ_DIR/source/master.jwt" \
  --cluster.endpoint="$proxy" --cluster.jwt-secret="$MJ_DIR/source/cluster.jwt" --cluster.exclude-root-user
pid=${MJ_PID[master]}
peak=0
for ((s = 0; s < seconds; s++)); do
  sleep 1
  mj_running "$pid" || { echo "the master ended early" >&2; mj_log_tail master 20; exit 1; }
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
done
reads=$(grep -c "agency read answered" "$MJ_DIR/logs/agency-proxy.log" || true)
echo "run master behind the hostile agency for $seconds s: peak RSS $((peak / 1024)) MiB (VmHWM);" \
  "$reads agency reads answered with $((20 << 20)) bytes; the master's last lines:"
tail -n 3 "$MJ_DIR/logs/master.log" | cut -c1-300
