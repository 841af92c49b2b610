#!/usr/bin/env bash
# Installs what the build needs (only what is missing), then configures and
# builds one of the two build trees:
#   scripts/setup.sh release [TARGET...]
#                              build/release: optimised (-O2, line tables), the program, the cluster emulator
#                              and the fault proxy of the fault matrix
#                              (or only the targets named)
#   scripts/setup.sh test      build/test: AddressSanitizer + UndefinedBehaviorSanitizer, with tests
#   scripts/setup.sh bench     build/bench: optimised, with the benchmarks
#   scripts/setup.sh tsan      build/tsan: ThreadSanitizer, with tests (run ctest in build/tsan)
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

# Launchers (ccache, say) come from the environment as CMake's own variables
# and are passed on every run, so that a tree configured with another keeps
# none it was not given.
common=(-G Ninja "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-}"
  "-DCMAKE_CXX_LINKER_LAUNCHER=${CMAKE_CXX_LINKER_LAUNCHER:-}")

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
    cmake -S . -B build/release "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_TESTS=OFF -DVZ_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS= "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
      -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
    targets=("$@")
    ((${#targets[@]})) || targets=(vivodareze cluster-emulator cluster-emulator-load vz-fault-proxy)
    cmake --build build/release --target "${targets[@]}"
    ;;
  tsan)
    cmake -S . -B build/tsan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DVZ_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
    cmake --build build/tsan
    ;;
  bench)
    cmake -S . -B build/bench "${common[@]}" -DCMAKE_BUILD_TYPE=Release -DVZ_TESTS=OFF -DVZ_BENCHMARKS=ON >/dev/null
    cmake --build build/bench
    ;;
  test)
    # Line tables only (-g1: sanitizer reports still name files and lines) and
    # files compiled in batches of eight (templates instantiated once per
    # batch): together about a third less compile time than a plain Debug tree.
    # Each test executable runs as four GoogleTest shards rather than one
    # process per case: half the CPU time of the test run.
    cmake -S . -B build/test "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON -DVZ_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS= -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
      -DVZ_TEST_SHARDS=4 -DVZ_WERROR="${VZ_WERROR:-OFF}" >/dev/null
    cmake --build build/test
    ;;
  *)
    echo "usage: scripts/setup.sh [release [TARGET...]|test|bench|tsan]" >&2
    exit 2
    ;;
esac
