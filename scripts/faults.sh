#!/usr/bin/env bash
# The fault matrix: for every fault at every phase of the synchronization, a
# fresh main job on this machine (two emulated clusters, the masters and
# workers of both data centers, small data), the fault, and the wait until
# the target equals the source again, compared document by document and by
# `check sync --barrier`. Prints a table: fault x phase -> converged, time to
# converge, documents compared, seed.
#
#   scripts/faults.sh [--seeds=1,2,3] [--faults=worker,master,...]
#                     [--phases=inventory,initial,...] [--cells=FAULT@PHASE,...]
#                     [--build=DIR] [--jobs=N] [--keep] [--results=FILE]
#
# Faults: worker, master, dbserver, agency, pause (a worker stopped with
# SIGSTOP beyond its registration, then continued) (each at the phases
# inventory, initial, streaming, stop) and drop-fetch, drop-commit (10 % of the
# direct queue's fetch answers / commits dropped for the whole run). A seed
# chooses the data center and the process a fault hits, and the pauses; run a
# failed cell again with its seed: scripts/faults.sh --seeds=S --cells=F@P.
# --cells names the cells one by one instead of every fault at every phase.
# Without --build it builds the release tree first (scripts/setup.sh release).
# --jobs runs N cells at the same time (1 by default; each cell is a whole
# main job of about twenty processes).
# --results appends each cell's result to FILE as it ends, one line
# "fault|phase|seed|converged|seconds|documents|note" (a table that stays
# when the files go).
# --keep keeps every cell's files (a cell that did not converge keeps them
# always); they are under $TMPDIR (or /tmp) in vivodareze-faults.*.
#
# Status 0 when every cell converged. Every process a cell starts is stopped
# by its PID when the cell ends, also on Ctrl-C or SIGTERM (the script waits
# until the cells have stopped theirs).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

seeds=1
faults=""
phases=""
build=""
cell_list=""
jobs=1
results_file=""
for arg in "$@"; do
  case "$arg" in
    --seeds=*) seeds=${arg#--seeds=} ;;
    --faults=*) faults=${arg#--faults=} ;;
    --phases=*) phases=${arg#--phases=} ;;
    --cells=*) cell_list=${arg#--cells=} ;;
    --build=*) build=${arg#--build=} ;;
    --jobs=*) jobs=${arg#--jobs=} ;;
    --keep) export FX_KEEP=1 ;;
    --results=*) results_file=${arg#--results=} ;;
    -h | --help)
      sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "faults.sh: unknown argument $arg (see scripts/faults.sh --help)" >&2
      exit 2
      ;;
  esac
done

if [[ -z "$build" ]]; then
  (cd "$root" && scripts/setup.sh release)
  build="$root/build/release"
fi
MJ_BUILD="$(cd "$build" && pwd)"
FX_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vivodareze-faults.XXXXXX")
# shellcheck source=lib/faults.sh
source "$root/scripts/lib/faults.sh"

IFS=, read -ra seed_list <<<"$seeds"
if [[ -n "$faults" ]]; then IFS=, read -ra fault_list <<<"$faults"; else fault_list=("${FX_FAULTS[@]}" "${FX_DROPS[@]}"); fi
if [[ -n "$phases" ]]; then IFS=, read -ra phase_list <<<"$phases"; else phase_list=("${FX_PHASES[@]}"); fi
# FAULT@PHASE pairs: the named cells, or every fault at every phase (the
# dropped answers at their one phase "all").
pairs=()
if [[ -n "$cell_list" ]]; then
  IFS=, read -ra pairs <<<"$cell_list"
else
  for f in "${fault_list[@]}"; do
    if [[ "$f" == drop-* ]]; then
      pairs+=("$f@all")
    else
      for p in "${phase_list[@]}"; do pairs+=("$f@$p"); done
    fi
  done
fi
for pair in "${pairs[@]}"; do
  f=${pair%%@*} p=${pair#*@}
  [[ -n "${FX_BOUND[$f]:-}" && "$pair" == *@* ]] || {
    echo "faults.sh: unknown fault in \"$pair\"" >&2
    exit 2
  }
  [[ " ${FX_PHASES[*]} " == *" $p "* && "$f" != drop-* ]] || [[ "$f" == drop-* && "$p" == all ]] || {
    echo "faults.sh: unknown phase in \"$pair\" (the dropped answers have the one phase \"all\")" >&2
    exit 2
  }
done

results="$FX_DIR/results"
: >"$results"
cells=()
for seed in "${seed_list[@]}"; do
  for pair in "${pairs[@]}"; do cells+=("${pair%%@*} ${pair#*@} $seed"); done
done

# Each running cell's shell writes its PID to cell.pid in its directory. On
# an interrupt it gets SIGTERM, and so does the command it waits for (a
# comparison, a pause), so that it ends at once and stops the processes it
# started; the script returns only when every cell's shell has ended.
stop_cells() {
  local file pid child
  for file in "$FX_DIR"/*/cell.pid; do
    [[ -f "$file" ]] || continue
    pid=$(<"$file")
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do kill -TERM "$child" 2>/dev/null || true; done
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait || true
  for _ in $(seq 1 300); do
    pid=""
    for file in "$FX_DIR"/*/cell.pid; do
      [[ -f "$file" ]] && kill -0 "$(<"$file")" 2>/dev/null && pid=$(<"$file")
    done
    [[ -z "$pid" ]] && return 0
    sleep 1
  done
  echo "faults.sh: a cell's shell (PID $pid) did not end within 300 s" >&2
}
trap 'echo; echo "Interrupted; stopping the running cells" >&2; stop_cells; exit 130' INT TERM

echo "Fault matrix: ${#cells[@]} cells, seeds ${seed_list[*]}, $jobs at a time; files in $FX_DIR"
for i in "${!cells[@]}"; do
  read -r f p seed <<<"${cells[i]}"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "[$(date -u +%H:%M:%S)] start: $f at $p, seed $seed"
  (
    line=$(fx_cell "$f" "$p" "$seed") || true
    echo "$line" >"$FX_DIR/cell-$i.result"
    [[ -z "$results_file" ]] || echo "$line" >>"$results_file"
    echo "[$(date -u +%H:%M:%S)] done:  $line"
  ) &
done
wait || true

failed=0
for i in "${!cells[@]}"; do
  if [[ -s "$FX_DIR/cell-$i.result" ]]; then
    cat "$FX_DIR/cell-$i.result" >>"$results"
  else
    read -r f p seed <<<"${cells[i]}"
    echo "$f|$p|$seed|no|-|-|the cell left no result" >>"$results"
  fi
done
grep -q '^[^|]*|[^|]*|[^|]*|no|' "$results" && failed=1

echo
row() { printf '| %-11s | %-9s | %-9s | %-15s | %-9s | %-4s | %s |\n' "$@"; }
row fault phase converged "seconds (bound)" documents seed note
echo "|-------------|-----------|-----------|-----------------|-----------|------|------|"
while IFS='|' read -r f p seed ok secs docs note; do
  row "$f" "$p" "$ok" "$secs (${FX_BOUND[$f]})" "$docs" "$seed" "$note"
done <"$results"
echo
if ((failed)); then
  echo "Some cells did not converge; their files are kept (see the note column)."
  exit 1
fi
echo "Every cell converged."
if [[ "${FX_KEEP:-0}" == 1 ]]; then echo "Files kept in $FX_DIR"; else rm -rf "$FX_DIR"; fi
