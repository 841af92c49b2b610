#!/usr/bin/env bash
# The packages that have vector code beside their plain C++ paths, built with
# the plain paths only (VZ_PORTABLE=ON: no x86 intrinsic headers) in
# build/portable, with the sanitizers, and their tests run there.
#
#   scripts/portable.sh [CTEST-ARGS...]
#   scripts/portable.sh --build-only   builds them and runs nothing
set -euo pipefail
cd "$(dirname "$0")/.."
tests=(vz_platform_strings_test vz_platform_json_test vz_platform_jsonscan_test vz_trenbin_test)
mkdir -p build/portable
if ! cmake -S . -B build/portable -G Ninja -DVZ_PORTABLE=ON -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS= -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
  -DVZ_BENCHMARKS=OFF -DVZ_TEST_SHARDS=1 \
  -DVZ_WERROR="${VZ_WERROR:-OFF}" >build/portable/configure.log 2>&1; then
  cat build/portable/configure.log >&2
  exit 1
fi
cmake --build build/portable --target "${tests[@]}"
[[ "${1:-}" == --build-only ]] && exit 0
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
regex="^($(IFS='|' && echo "${tests[*]}"))(/|\.|$)"
cd build/portable
ctest --output-on-failure -j "$(($(nproc) + 2))" -R "$regex" "$@"
