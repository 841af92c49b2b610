#!/usr/bin/env bash
# scripts/run.sh --keep-running as a user runs it, on the programs of a build
# tree: once everything keeps running, the synchronization is stopped, a
# document is written on the target, and Ctrl-C ends the script. The clusters
# now differ, so the script must say so, end with status 1 and keep its logs,
# never end with "The whole data is the same.".
#
#   test/run_script_test.sh BUILD_TREE
#
# Status 0 passed, 1 failed, 77 skipped (a build without `run master`). The
# script under test is stopped by its PID on every way out (it stops every
# process it started).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="$(cd "${1:?usage: run_script_test.sh BUILD_TREE}" && pwd)"
if ! "$tree/src/cmd/vivodareze/vivodareze" run master --help >/dev/null 2>&1; then
  echo "SKIP: this build of vivodareze has no \"run master\""
  exit 77
fi

out=$(mktemp /tmp/vivodareze-run-script-test.XXXXXX)
script=""
files=""
finish() {
  local status=$?
  trap - EXIT
  if [[ -n "$script" ]] && kill -0 "$script" 2>/dev/null; then
    kill -TERM "$script" 2>/dev/null || true
    wait "$script" 2>/dev/null || true
  fi
  if ((status == 0)); then
    rm -rf "$out" "$files"
    echo "PASSED"
  else
    echo "--- output of scripts/run.sh (kept in $out):" >&2
    tail -n 40 "$out" >&2
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Job control on: the script runs in a process group of its own, with the
# default disposition of SIGINT that a background job would otherwise lose.
# env resets it as well: a shell started with SIGINT ignored (this test run
# from a background job, say) can neither trap nor restore it, and the
# script would never see the Ctrl-C below.
set -m
VIVODAREZE_BUILD_TREE="$tree" VIVODAREZE_MAIN_JOB_SIZE=small \
  env --default-signal=INT "$root/scripts/run.sh" --keep-running >"$out" 2>&1 </dev/null &
script=$!
set +m

for _ in $(seq 1 900); do
  grep -q "^Everything keeps running" "$out" && break
  kill -0 "$script" 2>/dev/null || fail "scripts/run.sh ended before it kept running"
  sleep 1
done
grep -q "^Everything keeps running" "$out" || fail "scripts/run.sh did not reach --keep-running in 900 s"
files=$(sed -n 's/.*Files in \([^;]*\); every process.*/\1/p' "$out" | head -n 1)
[[ -d "$files" ]] || fail "no files directory named in the output"
flags=$(sed -n 's/^  flags="\(.*\)"$/\1/p' "$out")
[[ -n "$flags" ]] || fail "no operator flags in the output"

# shellcheck disable=SC2086
VIVODAREZE_AUTH_USER=root VIVODAREZE_AUTH_PASSWORD="$(cat "$files/target/root.password")" \
  "$tree/src/cmd/vivodareze/vivodareze" stop sync --ensure-in-sync=false $flags || fail "stop sync failed"
coordinator=$(jq -r '.coordinators[0]' "$files/target/endpoints.json")
curl -sS --fail-with-body -u "root:$(cat "$files/target/root.password")" -H 'Content-Type: application/json' \
  -d '{"_key":"written-on-the-target"}' "$coordinator/_db/logs/_api/document/events" >/dev/null ||
  fail "the target refused the document"

kill -INT "$script"
status=0
wait "$script" || status=$?
script=""
after=$(sed -n '/^Interrupted\./,$p' "$out")
((status == 1)) || fail "scripts/run.sh ended with status $status, not 1"
grep -qF "written-on-the-target" <<<"$after" || fail "the comparison after Ctrl-C does not name the document"
grep -q "^The clusters differ" <<<"$after" || fail "scripts/run.sh does not say that the clusters differ"
! grep -q "The whole data is the same" <<<"$after" || fail "scripts/run.sh reported the whole data the same"
grep -qF "Logs and files are kept in $files" <<<"$after" || fail "scripts/run.sh does not say where it kept its logs"
[[ -d "$files/logs" ]] || fail "the logs were deleted"
