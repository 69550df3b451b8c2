#!/usr/bin/env bash
# Command-line checks of quelnix-model (dump, list, check) and of the build's
# check of the built-in model.
#   tests/check_model_tool.sh path/to/quelnix-model path/to/models/quelnix.qxm [path/to/gen_model_index]
set -uo pipefail
tool=${1:?tool}
model=${2:?model file}
gen=${3:-}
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
[[ "$msg" == *'does not bind: layer conv1: array "conv1_bias" is missing' ]] || fail "missing-bias message: $msg"
# Without conv1_weights_float (the first block): float weights are optional.
tail -c +$((99904 + 1)) "$model" > "$work/nofloat.qxm"
"$tool" check "$work/nofloat.qxm" >/dev/null || fail "check without conv1_weights_float"

"$tool" check "$work/absent.qxm" 2>/dev/null && fail "check of a missing file succeeded"

# --- model files that are endless, too large or poisoned
# Byte offset of array NAME's first element in the model file (every data
# area of the file is its array rounded up to 64 bytes).
offset_of() {
  "$tool" list "$model" | awk -v want="$1" '
    { if ($1 == want) { print pos + 64; exit } pos += 64 + int(($3 + 63) / 64) * 64 }'
}
# A copy of the model with the 4 bytes BYTES (printf escapes) written over
# element INDEX of array NAME.
poison() {
  local out=$1 name=$2 index=$3 bytes=$4 at
  at=$(offset_of "$name")
  [ -n "$at" ] || { fail "no array $name in the model"; return; }
  cp "$model" "$out"
  printf "$bytes" | dd of="$out" bs=1 seek=$((at + 4 * index)) conv=notrunc status=none
}
nan='\x00\x00\xc0\x7f' pinf='\x00\x00\x80\x7f' ninf='\x00\x00\x80\xff'
poison "$work/nan-bias.qxm" conv1_bias 3 "$nan"
poison "$work/inf-dense.qxm" dense_out_weights_float 100 "$pinf"
poison "$work/ninf-gru-float.qxm" gru1_input_weights_float 0 "$ninf"
poison "$work/nan-scale.qxm" gru3_recurrent_scale 1151 "$nan"
poison "$work/nan-diag.qxm" gru2_recurrent_weights_diag 7 "$nan"
# An array the network does not read may hold anything: one more block,
# "unused_extra" of kind 0 with 4 bytes (a NaN) in a 64-byte area.
{ cat "$model"; head -c 8 /dev/zero; printf '\x00\x00\x00\x00\x04\x00\x00\x00\x40\x00\x00\x00'
  printf 'unused_extra'; head -c 32 /dev/zero; printf "$nan"; head -c 60 /dev/zero; } >"$work/nan-unused.qxm"
truncate -s $((2 * 1024 * 1024 * 1024 + 1)) "$work/huge.qxm"
# Each row: exit status | what stderr ends with (empty: stdout must say the
# blob binds) | the arguments.
while IFS='|' read -r want_rc want_msg args; do
  eval "set -- $args"
  "$tool" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  [ "$rc" -eq "$want_rc" ] || fail "quelnix-model $args exited $rc, expected $want_rc ($(head -c 300 "$work/err"))"
  if [ -n "$want_msg" ]; then
    [[ "$(cat "$work/err")" == *"$want_msg" ]] || fail "quelnix-model $args said '$(cat "$work/err")', expected '...$want_msg'"
  else
    grep -q "binds the network" "$work/out" || fail "quelnix-model $args printed '$(cat "$work/out")'"
  fi
done <<ROWS
1|nan-bias.qxm: array "conv1_bias" holds a non-finite value (element 3)|check "$work/nan-bias.qxm"
1|array "dense_out_weights_float" holds a non-finite value (element 100)|check "$work/inf-dense.qxm"
1|array "gru1_input_weights_float" holds a non-finite value (element 0)|check "$work/ninf-gru-float.qxm"
1|array "gru3_recurrent_scale" holds a non-finite value (element 1151)|check "$work/nan-scale.qxm"
1|array "gru2_recurrent_weights_diag" holds a non-finite value (element 7)|check "$work/nan-diag.qxm"
0||check "$work/nan-unused.qxm"
1|huge.qxm: larger than a model blob can be (2 GiB)|check "$work/huge.qxm"
1|huge.qxm: larger than a model blob can be (2 GiB)|list "$work/huge.qxm"
ROWS
# An endless stream is read up to the limit and refused, without running
# out of memory; its writer ends when the reader closes the pipe.
# The writer is bounded all the same (2 GiB and 1 MiB), and runs only into
# a pipe.
if mkfifo "$work/endless" && [ -p "$work/endless" ]; then
  { yes "" | head -c $((2 * 1024 * 1024 * 1024 + 1024 * 1024)) >"$work/endless"; } 2>/dev/null &
  msg=$("$tool" check "$work/endless" 2>&1)
  rc=$?
  wait
  [ "$rc" -eq 1 ] && [[ "$msg" == *"endless: larger than a model blob can be (2 GiB)" ]] ||
    fail "endless stream: exit $rc, '$msg'"
else
  fail "cannot make a pipe for the endless-stream case"
fi
# The build refuses a built-in model with a non-finite float and writes no
# index.
if [ -n "$gen" ]; then
  msg=$("$gen" "$work/nan-bias.qxm" "$work/index.inc" 2>&1) && fail "gen_model_index accepted a NaN bias"
  [[ "$msg" == *'"conv1_bias" holds a non-finite value (element 3)' ]] || fail "gen_model_index said '$msg'"
  [ ! -e "$work/index.inc" ] || fail "gen_model_index wrote an index for a NaN bias"
fi
"$tool" frobnicate x 2>/dev/null; [ $? -eq 2 ] || fail "unknown command should exit 2"

[ $failures -eq 0 ] && echo "quelnix-model: all checks passed"
exit $((failures > 0))
