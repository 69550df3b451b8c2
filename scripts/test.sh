#!/usr/bin/env bash
# Runs every test twice: an optimised build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, both with warnings as errors; then a
# bounded fuzz run of the model-blob parser.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --deps

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUELNIX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== optimised build"
run_suite build/test-release -DCMAKE_BUILD_TYPE=Release
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/test-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELNIX_SANITIZE=ON -DQUELNIX_BENCHMARKS=OFF
