#!/usr/bin/env bash
# Runs the WebAssembly package's tests: the kernel variants and the module
# under Node, then the demo page in headless Chromium.
#   web/test/run.sh [NATIVE_BUILD]   the native build whose quelnix-denoise
#                                    gives the reference (build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
export QUELNIX_NATIVE_BUILD=${1:-build/release}
# The browser tests speak the DevTools protocol over Node's WebSocket,
# which Node 20 and 21 keep behind a flag (and later Nodes have built in).
flags=()
if node --experimental-websocket -e 0 2>/dev/null; then flags+=(--experimental-websocket); fi
# The kernel-variant tests, the SIMD128 variant against the portable one.
node build/wasm/test_kernels.js
node "${flags[@]}" --test web/test/node.test.mjs web/test/browser.test.mjs
