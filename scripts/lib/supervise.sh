#!/usr/bin/env bash
# Runs a command as a deployment's service manager would (systemd's
# Restart=on-failure): when it ends with a status other than 0 it is started
# again after a delay, until this script gets SIGTERM or SIGINT, which it
# passes on to the command; it then waits for the command and ends with its
# status (0 when the command was not running).
#
#   supervise.sh PIDFILE RESTARTS COMMAND...
#
# PIDFILE holds the PID of the command's current run (to signal that run
# alone). Every restart appends a line "STATUS TIME" to RESTARTS and says so
# on standard output. SUPERVISE_DELAY: seconds before a restart (1).
set -u
pidfile=$1 restarts=$2
shift 2
delay=${SUPERVISE_DELAY:-1}
stopping=0
child=""
pause=""

on_stop() {
  stopping=1
  [[ -n "$child" ]] && kill -TERM "$child" 2>/dev/null
  [[ -n "$pause" ]] && kill -TERM "$pause" 2>/dev/null
}
trap on_stop TERM INT

while true; do
  "$@" </dev/null &
  child=$!
  echo "$child" >"$pidfile"
  # A trapped signal ends a wait early (status above 128) while the command
  # still runs: wait again until it has ended. bash keeps the status of an
  # ended child, so a second wait returns it.
  while true; do
    wait "$child"
    status=$?
    ((status > 128)) && kill -0 "$child" 2>/dev/null && continue
    break
  done
  child=""
  ((stopping || status == 0)) && exit "$status"
  echo "$status $(date -u +%FT%TZ)" >>"$restarts"
  echo "=== supervisor: the command ended with status $status at $(date -u +%FT%TZ); restart $(wc -l <"$restarts") in $delay s"
  sleep "$delay" &
  pause=$!
  wait "$pause" || true
  pause=""
  ((stopping)) && exit 0
done
