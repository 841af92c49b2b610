#!/usr/bin/env bash
# Installs what is missing, builds the program, starts `vivodareze run standalone`
# and shows its version answer. Ctrl-C stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
bin=build/release/src/cmd/vivodareze/vivodareze
port="${VIVODAREZE_SERVER_PORT:-8629}"

"$bin" --version
# Ask the server for its version once it listens; the server itself runs in
# the foreground so that Ctrl-C reaches it alone.
(
  for _ in $(seq 1 100); do
    if answer=$(curl -fsS "http://127.0.0.1:$port/_api/version" 2>/dev/null); then
      echo "GET http://127.0.0.1:$port/_api/version -> $answer"
      echo "Standalone server running on port $port; Ctrl-C stops it."
      exit 0
    fi
    sleep 0.1
  done
  # The server ends with status 0 even when it cannot listen; say why the
  # answer never came.
  echo "No answer on port $port after 10 s: see the \"Standalone server stopped\" warning" \
    "above (a port in use?); VIVODAREZE_SERVER_PORT=<port> scripts/run.sh picks another." >&2
) &
exec "$bin" run standalone --server.port="$port"
