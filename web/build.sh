#!/usr/bin/env bash
# Builds the WebAssembly package into build/wasm/package (web/README.md):
# fetches the resampler's sources, builds the native generators of the
# constant tables and the model index, and runs the emscripten build.
#   web/build.sh [NATIVE_BUILD]    the native build tree to use or make
#                                  (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/release}
# Debian's emscripten runs under a Node that does not look in Debian's
# module folder on its own.
export NODE_PATH=/usr/share/nodejs

web/fetch-deps.sh build/web-deps
if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$native" --target quelnix_gen_tables gen_model_index quelnix-denoise
native=$(cd "$native" && pwd)
emcmake cmake -S web -B build/wasm -G Ninja -DQUELNIX_HOST_BUILD="$native" \
  -DQUELNIX_DEPS="$(pwd)/build/web-deps" >/dev/null
cmake --build build/wasm --target all test_kernels
