#!/usr/bin/env bash
# Coverage-guided fuzzing with AFL++ and g++ (Debian package afl++), whose
# compiler wrapper afl-g++-fast builds our C++23 with the GCC plugin.
#
#   tools/fuzz/afl.sh build                   configure and build the targets in build/afl
#   tools/fuzz/afl.sh run TARGET [SECONDS]    fuzz one target (default 600 s) from tools/fuzz/seeds/TARGET
#   tools/fuzz/afl.sh all [SECONDS]           every target, one after the other
#   tools/fuzz/afl.sh replay TARGET FILE...   run inputs through the target (a finding, a seed)
#
# Findings land in build/afl/out/TARGET/default/crashes; a mended one goes to
# tools/fuzz/seeds/TARGET as a regression seed (the plain drivers of the test
# build replay those files too).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${AFL_BUILD_DIR:-$root/build/afl}
targets=(trenbin_fuzz trenbin_json_fuzz json_fuzz text_reader_fuzz jsonscan_fuzz request_parser_fuzz)

binary() {
  case "$1" in
    trenbin_fuzz|trenbin_json_fuzz) echo "$build/src/trenbin/$1" ;;
    json_fuzz|text_reader_fuzz) echo "$build/src/platform/json/$1" ;;
    jsonscan_fuzz) echo "$build/src/platform/jsonscan/$1" ;;
    request_parser_fuzz) echo "$build/src/platform/http/$1" ;;
    *) echo "unknown target $1 (one of: ${targets[*]})" >&2; exit 2 ;;
  esac
}

# AFL_PATH holds the shim under the plugin's name beside links to the rest of AFL++'s files.
plugin_path() {
  local dir=$build/afl-path
  mkdir -p "$dir"
  if [[ ! -f $dir/afl-gcc-pass.so || $root/tools/fuzz/afl_gcc_plugin_shim.c -nt $dir/afl-gcc-pass.so ]]; then
    gcc -shared -fPIC -O1 -Wall "$root/tools/fuzz/afl_gcc_plugin_shim.c" -o "$dir/afl-gcc-pass.so" -ldl
  fi
  for f in /usr/lib/afl/*; do
    [[ -e $dir/$(basename "$f") ]] || ln -s "$f" "$dir/$(basename "$f")"
  done
  echo "$dir"
}

cmd=${1:-}
case "$cmd" in
  build)
    command -v afl-g++-fast >/dev/null || { echo "afl-g++-fast not found: apt-get install afl++" >&2; exit 1; }
    export AFL_PATH=$(plugin_path) AFL_QUIET=1
    if [[ ! -f $build/build.ninja ]]; then
      CC=afl-gcc-fast CXX=afl-g++-fast cmake -S "$root" -B "$build" -G Ninja -DVZ_FUZZ=ON -DVZ_SANITIZE=ON \
        -DVZ_TESTS=OFF -DVZ_BENCHMARKS=OFF -DVZ_PCH=OFF -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" >/dev/null
    fi
    cmake --build "$build" -j "${JOBS:-3}" --target "${targets[@]}"
    ;;
  run)
    target=${2:?target}; seconds=${3:-600}; bin=$(binary "$target")
    # A shared machine: no core of its own for each fuzzer.
    export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
    # The sanitizers' own limits stand; AFL++ must not cap the address space of an ASan build.
    mkdir -p "$build/out"
    afl-fuzz -i "$root/tools/fuzz/seeds/$target" -o "$build/out/$target" -m none -t 2000 -V "$seconds" -- "$bin"
    crashes=$(find "$build/out/$target/default/crashes" -type f -name 'id:*' 2>/dev/null | wc -l)
    grep -E '^(execs_done|execs_per_sec|corpus_count|bitmap_cvg|saved_crashes|saved_hangs)' \
      "$build/out/$target/default/fuzzer_stats"
    [[ $crashes -eq 0 ]]
    ;;
  all)
    status=0
    for t in "${targets[@]}"; do "$0" run "$t" "${2:-600}" || status=1; done
    exit $status
    ;;
  replay)
    target=${2:?target}; shift 2; bin=$(binary "$target")
    for f in "$@"; do "$bin" < "$f" || { echo "failed: $f" >&2; exit 1; }; done
    ;;
  *) sed -n '2,12p' "$0"; exit 2 ;;
esac
