#!/usr/bin/env bash
# Runs the README's walk-through of the cluster emulator, command by command
# as written there (the lines of the code block between the markers
# "emulator walk-through start" and "end"), against the programs of a build
# tree, and fails when one command fails:
#
#   scripts/emulator-walkthrough.sh [build tree, default build/release]
#
# CTest runs it on the test build, so CI checks that the README works.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
commands="$(awk '/<!-- emulator walk-through start -->/ { on = 1; next }
                 /<!-- emulator walk-through end -->/ { on = 0 }
                 on && /^    / { print substr($0, 5) }' "$root/README.md")"
if [[ -z "$commands" ]]; then
  echo "emulator-walkthrough: no walk-through found in README.md" >&2
  exit 1
fi
# The README names the release tree; the same commands run on the tree given.
commands="${commands//build\/release\//$build/}"

cd "$root"
# An HTTP error is a failure here, as the reader would see it as one.
curl() { command curl --fail-with-body "$@"; }
emulator="" dir=""
cleanup() {
  if [[ -n "$emulator" ]]; then kill "$emulator" 2>/dev/null || true; fi
  if [[ -n "$dir" && "$dir" == /tmp/* ]]; then rm -rf "$dir"; fi
}
trap cleanup EXIT
set -x
eval "$commands"
emulator=""
