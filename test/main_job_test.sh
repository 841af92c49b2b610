#!/usr/bin/env bash
# The main job end to end through the programs of a build tree: two emulated
# clusters, the masters and workers of both data centers, `configure sync` on
# the target; then every database, collection, index, view, analyzer, user and
# document of both clusters must be equal after the initial synchronization,
# after writes on the source, after `check sync --barrier` and after
# `stop sync`. Last, a document changed on the target must make the
# comparison fail, so that a pass above means something.
#
#   test/main_job_test.sh BUILD_TREE
#
# Status 0 passed, 1 failed, 77 skipped (a build without `run master`). Every
# process it started is stopped by its PID on every way out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
MJ_BUILD="$(cd "${1:?usage: main_job_test.sh BUILD_TREE}" && pwd)"
MJ_DIR=$(mktemp -d /tmp/vivodareze-main-job-test.XXXXXX)
# shellcheck source=../scripts/lib/main-job.sh
source "$root/scripts/lib/main-job.sh"

if ! "$(mj_bin)" run master --help >/dev/null 2>&1; then
  echo "SKIP: this build of vivodareze has no \"run master\""
  rm -rf "$MJ_DIR"
  exit 77
fi

step=""
finish() {
  local status=$?
  trap - EXIT
  mj_stop_all || status=1
  if ((status == 0)); then
    rm -rf "$MJ_DIR"
    echo "PASSED"
  else
    echo "FAILED at: $step (files kept in $MJ_DIR)" >&2
    local name
    for name in "${MJ_NAMES[@]}"; do
      [[ "${MJ_KIND[$name]}" == master || "${MJ_KIND[$name]}" == worker ]] && mj_log_tail "$name" 15
    done
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

step() {
  step=$*
  mj_say "$step"
}
fail() {
  echo "FAIL: $step: $*" >&2
  exit 1
}

step "secrets, clusters, schema and initial data"
mkdir -p "$MJ_DIR/logs"
mj_make_secrets
mj_start_cluster source target
mj_make_schema
mj_load 1000 2

step "masters and workers of both data centers"
mj_start_data_center source target
mj_wait_data_center source 180
mj_wait_data_center target 180

step "configure sync"
mj_configure_sync || fail "configure sync failed"

step "the target equals the source after the initial synchronization"
mj_compare 240 || fail "the clusters differ"

step "the target equals the source after writes, analyzers and users changed on the source"
mj_load 300 2 background
mj_db_call source POST /_db/logs/_api/analyzer '{"name":"words","type":"delimiter","properties":{"delimiter":" "}}'
mj_db_call source DELETE /_db/shop/_api/analyzer/lowercase
mj_db_call source POST /_api/user '{"user":"auditor","passwd":"not-a-real-password-either","active":true}'
mj_db_call source PUT /_api/user/auditor/database/logs '{"grant":"ro"}'
mj_wait_load
mj_compare 120 || fail "the clusters differ"

step "check sync with a barrier"
out=$(mj_op target check sync --barrier 2>&1) || {
  echo "$out"
  fail "check sync ended with an error status"
}
echo "$out"
grep -q "The whole data is the same." <<<"$out" || fail "check sync did not report the whole data the same"

step "the target equals the source right after stop sync"
mj_load 300 1
mj_op target stop sync || fail "stop sync failed"
mj_compare 0 || fail "the clusters differ"
out=$(mj_op target get status --incoming 2>&1) || fail "get status failed: $out"
grep -q "inactive" <<<"$out" || fail "the incoming synchronization is not inactive: $out"

step "a document changed on the target is found"
auth=$(mj_root_auth target)
key=$(curl -sS --fail-with-body -u "$auth" -d '{"query":"FOR doc IN events RETURN doc","batchSize":1}' \
  "$(mj_coordinator target)/_db/logs/_api/cursor" | jq -r '.result[0]._key')
[[ -n "$key" && "$key" != null ]] || fail "logs/events on the target is empty"
curl -sS --fail-with-body -u "$auth" -X PATCH -d '{"filler":"changed on the target"}' \
  "$(mj_coordinator target)/_db/logs/_api/document/events/$key" >/dev/null || fail "the change was refused"
status=0
out=$(mj_compare 0) || status=$?
echo "$out"
((status == 1)) || fail "the comparison answered $status for a changed document, not 1"
grep -qF "changed logs/events/$key" <<<"$out" || fail "the comparison does not name logs/events/$key"

step "every process stops with status 0"
