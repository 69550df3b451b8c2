#!/usr/bin/env bash
# Command-line checks of quelnix-model: dump, list, check.
#   tests/check_model_tool.sh path/to/quelnix-model path/to/models/quelnix.qxm
set -uo pipefail
tool=${1:?tool}
model=${2:?model file}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# dump writes the built-in arrays in the layout of the model file itself.
"$tool" dump "$work/builtin.qxm" || fail "dump exited $?"
cmp -s "$work/builtin.qxm" "$model" || fail "dump differs from the embedded model file"
# Dumping over an existing file replaces it; over a directory it fails and
# leaves no temporary file behind.
echo old > "$work/existing.qxm"
"$tool" dump "$work/existing.qxm" && cmp -s "$work/existing.qxm" "$model" || fail "dump over an existing file"
mkdir "$work/dir.qxm"
if "$tool" dump "$work/dir.qxm" 2>/dev/null; then fail "dump onto a directory succeeded"; fi
[ -z "$(ls "$work" | grep -v -x -e builtin.qxm -e existing.qxm -e dir.qxm)" ] || fail "dump left a temporary file"

out=$("$tool" list "$model") || fail "list exited $?"
[ "$(echo "$out" | wc -l)" -eq 50 ] || fail "list printed $(echo "$out" | wc -l) lines"
[ "$(echo "$out" | head -1 | tr -s ' ')" = "conv1_weights_float f32 99840" ] || fail "list first line: $(echo "$out" | head -1)"
[ "$(echo "$out" | tail -1 | tr -s ' ')" = "vad_dense_bias f32 4" ] || fail "list last line: $(echo "$out" | tail -1)"

"$tool" check "$model" >/dev/null || fail "check of the built-in model"

# Truncated: does not parse.
head -c 1000 "$model" > "$work/truncated.qxm"
msg=$("$tool" check "$work/truncated.qxm" 2>&1) && fail "check of a truncated blob succeeded"
[[ "$msg" == *"not a model blob"*"runs past the end"* ]] || fail "truncated message: $msg"
"$tool" list "$work/truncated.qxm" >/dev/null 2>&1 && fail "list of a truncated blob succeeded"

# Without conv1_bias (the second block, 64 + 512 bytes after the first of
# 64 + 99840): parses but does not bind.
{ head -c 99904 "$model"; tail -c +$((99904 + 576 + 1)) "$model"; } > "$work/nobias.qxm"
msg=$("$tool" check "$work/nobias.qxm" 2>&1) && fail "check without conv1_bias succeeded"
[[ "$msg" == *"layer conv1 is refused"*"conv1_bias: missing"* ]] || fail "missing-bias message: $msg"
# Without conv1_weights_float (the first block): float weights are optional.
tail -c +$((99904 + 1)) "$model" > "$work/nofloat.qxm"
"$tool" check "$work/nofloat.qxm" >/dev/null || fail "check without conv1_weights_float"

"$tool" check "$work/absent.qxm" 2>/dev/null && fail "check of a missing file succeeded"
"$tool" frobnicate x 2>/dev/null; [ $? -eq 2 ] || fail "unknown command should exit 2"

[ $failures -eq 0 ] && echo "quelnix-model: all checks passed"
exit $((failures > 0))
