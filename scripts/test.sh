#!/usr/bin/env bash
# Runs every test twice: an optimised build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, both with warnings as errors; then
# bounded fuzz runs of the model-blob parser and of the sound-file input.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --deps

# The layout of the C and C++ sources (scripts/format.sh rewrites them).
echo "== source layout (clang-format)"
scripts/format.sh --check || { echo "sources differ from .clang-format: run scripts/format.sh"; exit 1; }

# The library's wings include only downward and without cycles.
echo "== include graph"
/usr/bin/python3 scripts/include_graph.py

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUELNIX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== optimised build"
run_suite build/test-release -DCMAKE_BUILD_TYPE=Release
echo "== WebAssembly package: Node and headless Chromium"
web/build.sh build/test-release
web/test/run.sh build/test-release
echo "== fuzzing the model blob parser (30 s)"
fuzz_dir=build/fuzz
mkdir -p "$fuzz_dir/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Iinclude -Isrc tests/fuzz_parse_weights.cpp src/model/parse_weights.cpp -o "$fuzz_dir/fuzz_parse_weights"
# New inputs go to the build tree; the seed corpus in tests/ stays as committed.
if ! "$fuzz_dir/fuzz_parse_weights" -max_total_time=30 -max_len=8192 -print_final_stats=1 \
     -artifact_prefix="$fuzz_dir/" "$fuzz_dir/corpus" tests/fuzz_corpus >"$fuzz_dir/fuzz.log" 2>&1; then
  tail -n 60 "$fuzz_dir/fuzz.log"
  echo "fuzzing found a failure; the input is saved under $fuzz_dir/"
  exit 1
fi
grep -E '^stat::number_of_executed_units|^Done' "$fuzz_dir/fuzz.log" || true

echo "== fuzzing the sound-file input (30 s)"
wav_dir=build/fuzz-wav
mkdir -p "$wav_dir/corpus" "$wav_dir/seed"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Iinclude -Isrc tests/fuzz_read_wav.cpp src/file/sound_io.cpp src/file/output_file.cpp src/base/errors.cpp -lsndfile \
  -o "$wav_dir/fuzz_read_wav"
# Seeds are made here, never committed: small files of several layouts.
sox -q -n -r 8000 -c 1 -b 16 "$wav_dir/seed/s16.wav" synth 0.02 sine 300
sox -q -n -r 44100 -c 2 -b 24 "$wav_dir/seed/s24.wav" synth 0.01 sine 300
sox -q -n -r 16000 -c 1 -e floating-point -b 32 "$wav_dir/seed/f32.wav" synth 0.01 sine 300
sox -q -n -r 16000 -c 1 -e u-law "$wav_dir/seed/ulaw.wav" synth 0.01 sine 300
if ! "$wav_dir/fuzz_read_wav" -max_total_time=30 -max_len=8192 -print_final_stats=1 -dict=tests/fuzz_wav.dict \
     -artifact_prefix="$wav_dir/" "$wav_dir/corpus" "$wav_dir/seed" >"$wav_dir/fuzz.log" 2>&1; then
  tail -n 60 "$wav_dir/fuzz.log"
  echo "fuzzing found a failure; the input is saved under $wav_dir/"
  exit 1
fi
grep -E '^stat::number_of_executed_units|^Done' "$wav_dir/fuzz.log" || true

echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/test-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELNIX_SANITIZE=ON -DQUELNIX_BENCHMARKS=OFF
