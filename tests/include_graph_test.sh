#!/usr/bin/env bash
# The include-graph check on small trees: a clean one passes, and an include
# up a wing, a cycle and an include it cannot resolve each fail with their
# own message.
#   tests/include_graph_test.sh path/to/include_graph.py
set -euo pipefail
check=${1:?usage: include_graph_test.sh include_graph.py}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

make_tree() {
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src/base" "$tmp/src/dsp" "$tmp/src/engine"
  printf '#include "quelnix.h"\n' >"$tmp/src/base/common.h"
  printf '#include "base/common.h"\n' >"$tmp/src/dsp/fft.h"
  printf '#include "dsp/fft.h"\n#include "base/common.h"\n' >"$tmp/src/dsp/fft.cpp"
  printf '#include "dsp/fft.h"\n' >"$tmp/src/engine/layers.h"
}

status=0
expect() {  # expect PASS|FAIL MESSAGE
  local out rc=0
  out=$(/usr/bin/python3 "$check" --src "$tmp/src") || rc=$?
  if [ "$1" = PASS ] && [ $rc -ne 0 ]; then echo "clean tree refused: $out"; status=1; fi
  if [ "$1" = FAIL ] && { [ $rc -eq 0 ] || ! grep -q "$2" <<<"$out"; }; then
    echo "expected a failure naming '$2', got (exit $rc): $out"; status=1
  fi
}

make_tree
expect PASS
grep -q "floors: 3; back-edges: 0; cycles: 0" <<<"$(/usr/bin/python3 "$check" --src "$tmp/src")" ||
  { echo "wrong summary of the clean tree"; status=1; }

make_tree
printf '#include "engine/layers.h"\n' >>"$tmp/src/dsp/fft.h"
expect FAIL "dsp/fft.h includes engine/layers.h: engine sits above dsp"

make_tree
printf '#include "dsp/fft.cpp"\n' >>"$tmp/src/dsp/fft.h"
expect FAIL "include cycle: dsp/fft.cpp -> dsp/fft.h -> dsp/fft.cpp"

make_tree
printf '#include "fft.h"\n' >>"$tmp/src/dsp/fft.cpp"
expect FAIL 'include "fft.h" is not a file of src/'

[ $status -eq 0 ] && echo "include graph check: clean tree passes, back-edge, cycle and unresolved include fail"
exit $status
