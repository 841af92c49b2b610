#!/usr/bin/env bash
# Installs what is missing, builds the program, starts `vivodareze run standalone`
# and shows its version answer. Ctrl-C stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
bin=build/release/src/cmd/vivodareze/vivodareze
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
        "VIVODAREZE_SERVER_PORT=<port> scripts/run.sh picks another port." >&2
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
exec "$bin" run standalone --server.port="$port"
