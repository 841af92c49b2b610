#!/usr/bin/env bash
# Proves that the release build starts: runs scripts/run.sh --standalone (which
# builds the program alone in the release tree) on a free loopback port and
# waits until it reports the server's answer to GET /_api/version. The server
# is stopped by its process ID on every path.
set -euo pipefail
cd "$(dirname "$0")/.."
# Built before the server's clock starts: the build may take minutes.
scripts/setup.sh release vivodareze

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp)
# run.sh execs the server, so the background job's ID is the server's.
VIVODAREZE_SERVER_PORT="$port" scripts/run.sh --standalone >"$log" 2>&1 </dev/null &
server=$!
stop() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$log"
}
trap stop EXIT

for _ in $(seq 1 600); do
  if grep -q '^GET .* -> .*"version"' "$log"; then
    cat "$log"
    echo "release build starts and answers on port $port"
    exit 0
  fi
  if ! kill -0 "$server" 2>/dev/null; then break; fi
  sleep 0.1
done
cat "$log" >&2
echo "the release build did not start and answer /_api/version within 60 s" >&2
exit 1
