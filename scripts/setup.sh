#!/usr/bin/env bash
# Installs what the build needs (only what is missing), then configures and
# builds one of the build trees:
#   scripts/setup.sh release [TARGET...]
#                              build/release: optimised (-O2, line tables), the program, the cluster emulator
#                              and the fault proxy of the fault matrix
#                              (or only the targets named)
#   scripts/setup.sh test      build/test: AddressSanitizer + UndefinedBehaviorSanitizer, with tests
#   scripts/setup.sh bench     build/bench: optimised, with the benchmarks
#   scripts/setup.sh tsan [TARGET...]
#                              build/tsan: ThreadSanitizer, with tests (or only the targets named;
#                              scripts/tsan.sh builds and runs those of the packages where threads meet)
#   scripts/setup.sh packages  only installs what is missing
# VZ_WERROR=ON makes warnings of the test tree errors (the CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
shift || true

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < scripts/packages.txt
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[[ "$kind" == packages ]] && exit 0

# Launchers (ccache, say) come from the environment as CMake's own variables
# and are passed on every run, so that a tree configured with another keeps
# none it was not given.
common=(-G Ninja "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-}"
  "-DCMAKE_CXX_LINKER_LAUNCHER=${CMAKE_CXX_LINKER_LAUNCHER:-}")

# configure DIR WHAT CMAKE-ARGS...: configures a build tree, its output in
# DIR/configure.log (shown when it fails). The first time, it says what the
# build will do and about how long it takes.
configure() {
  local dir=$1 what=$2
  shift 2
  if [[ ! -f "$dir/build.ninja" ]]; then
    echo "First build of $dir: $what"
    echo "Later runs compile only what changed."
  fi
  mkdir -p "$dir"
  echo "Configuring $dir (CMake; its output in $dir/configure.log)"
  if ! cmake -S . -B "$dir" "${common[@]}" "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    echo "setup.sh: configuring $dir failed (above)" >&2
    return 1
  fi
}

# build DIR [TARGET...]: compiles, then says how long the whole run took.
build() {
  local dir=$1
  shift
  echo "Compiling in $dir, ${CMAKE_BUILD_PARALLEL_LEVEL:-$(($(nproc) + 2))} jobs at a time" \
    "(CMAKE_BUILD_PARALLEL_LEVEL=N runs N; each takes up to about 1 GB)"
  cmake --build "$dir" ${1:+--target "$@"}
  echo "$dir is up to date ($SECONDS s)."
}

case "$kind" in
  release)
    # Files compiled in batches of eight, as in the test tree (the same
    # batches, so the same files share one): at -O2 a third of the CPU time of
    # compiling each file alone, since the headers, templates and inline
    # functions a batch shares are parsed and optimised once.
    # Optimised as a release (-O2, no assertions) with line tables only
    # (-g1): stack traces, profiles and perf still name functions, files and
    # lines; what is left out (types and variables for a debugger) made the
    # release build cost twice the CPU time.
    configure build/release "the program, the cluster emulator and the fault proxy, optimised: about 20 CPU-minutes of compiling (some 3 to 4 minutes on 8 idle cores, 10 to 12 on 2)." \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_TESTS=OFF -DVZ_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS= "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
      -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
    targets=("$@")
    ((${#targets[@]})) || targets=(vivodareze cluster-emulator cluster-emulator-load vz-fault-proxy)
    build build/release "${targets[@]}"
    ;;
  tsan)
    # Optimised a little (-O1: ThreadSanitizer's checks cost several times
    # less at run time than at -O0) and without debug information: a report
    # still names the functions of both stacks. Batches and test shards as
    # in the test tree.
    if (($#)); then
      what="the tests named, under ThreadSanitizer (those of scripts/tsan.sh: about 25 CPU-minutes of compiling, some 4 minutes on 8 idle cores)."
    else
      what="every test under ThreadSanitizer."
    fi
    configure build/tsan "$what" \
      -DCMAKE_BUILD_TYPE=Debug -DVZ_BENCHMARKS=OFF \
      "-DCMAKE_CXX_FLAGS=-fsanitize=thread -O1" -DCMAKE_CXX_FLAGS_DEBUG= -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
      -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 -DVZ_TEST_SHARDS=4
    build build/tsan "$@"
    ;;
  bench)
    configure build/bench "the benchmarks, optimised: about 40 CPU-minutes of compiling (some 6 to 7 minutes on 8 idle cores, 22 on 2)." \
      -DCMAKE_BUILD_TYPE=Release -DVZ_TESTS=OFF -DVZ_BENCHMARKS=ON
    build build/bench
    ;;
  test)
    # Line tables only (-g1: sanitizer reports still name files and lines) and
    # files compiled in batches of eight (templates instantiated once per
    # batch): together about a third less compile time than a plain Debug tree.
    # Each test executable runs as four GoogleTest shards rather than one
    # process per case: half the CPU time of the test run.
    configure build/test "every test, with AddressSanitizer and UndefinedBehaviorSanitizer: about 45 CPU-minutes of compiling (some 7 to 8 minutes on 8 idle cores, 25 on 2)." \
      -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON -DVZ_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS= -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
      -DVZ_TEST_SHARDS=4 -DVZ_WERROR="${VZ_WERROR:-OFF}"
    build build/test
    ;;
  *)
    echo "usage: scripts/setup.sh [release [TARGET...]|test|bench|tsan [TARGET...]|packages]" >&2
    exit 2
    ;;
esac
