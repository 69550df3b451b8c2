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
# Output targets, in this folder with its own device nodes where the test
# may make them. Each row: what ~ the target (and redirections) ~ exit
# status ~ what stderr holds ~ check afterwards.
(
  cd "$work" || exit 1
  echo old >old.qxm && chmod 600 old.qxm
  echo old >owned.qxm && chmod 640 owned.qxm
  [ "$(id -u)" -eq 0 ] && chown 12345:54321 owned.qxm
  echo old >target.qxm && ln -s target.qxm link.qxm
  ln -s made.qxm dangling.qxm
  mkfifo fifo.qxm
  mkdir dir.qxm
  devices=0
  if mknod null c 1 3 2>/dev/null && mknod full c 1 7 2>/dev/null && echo x >null 2>/dev/null; then devices=1; fi
  while IFS='~' read -r what target want_rc want_err check; do
    [ -z "$what" ] && continue
    if [ "$devices" -eq 0 ] && [[ "$what" == device* ]]; then continue; fi
    eval "$tool dump $target" >dump.out 2>dump.err
    rc=$?
    [ "$rc" -eq "$want_rc" ] || fail "dump $what: exit $rc, expected $want_rc ($(cat dump.err))"
    [ -z "$want_err" ] || grep -qF -- "$want_err" dump.err || fail "dump $what: said '$(cat dump.err)', expected '$want_err'"
    eval "$check" || fail "dump $what: afterwards: $check"
  done <<ROWS
a new file~new.qxm~0~~cmp -s new.qxm "$model"
an existing file keeps mode 0600~old.qxm~0~~cmp -s old.qxm "$model" && [ "\$(stat -c %a old.qxm)" = 600 ]
owner and group carry over~owned.qxm~0~~[ "\$(stat -c %a owned.qxm)" = 640 ] && { [ "\$(id -u)" -ne 0 ] || [ "\$(stat -c %u:%g owned.qxm)" = 12345:54321 ]; }
a link is followed and kept~link.qxm~0~~[ -L link.qxm ] && cmp -s target.qxm "$model"
a dangling link creates its target~dangling.qxm~0~~[ -L dangling.qxm ] && cmp -s made.qxm "$model"
a FIFO is written into~fifo.qxm & cat fifo.qxm >fifo.out; wait~0~~[ -p fifo.qxm ] && cmp -s fifo.out "$model"
standard output, a pipe~- | cat >stdout.out~0~~cmp -s stdout.out "$model"
standard output, a file~- >stdout.qxm~0~~cmp -s stdout.qxm "$model"
a folder is refused~dir.qxm~1~dir.qxm: Is a directory~[ -d dir.qxm ]
a missing folder names the reason~no/such.qxm~1~no/such.qxm: No such file or directory~[ ! -e no ]
device: written, not replaced~null~0~~[ -c null ]
device: full, with the reason~full~1~cannot write full: No space left on device~[ -c full ]
ROWS
  [ -z "$(ls -A | grep '^\.')" ] || fail "dump left temporary files: $(ls -A | grep '^\.')"
  exit $failures
) || failures=$((failures + $?))

out=$("$tool" list "$model") || fail "list exited $?"
[ "$(echo "$out" | wc -l)" -eq 50 ] || fail "list printed $(echo "$out" | wc -l) lines"
[ "$(echo "$out" | head -1 | tr -s ' ')" = "conv1_weights_float f32 99840" ] || fail "list first line: $(echo "$out" | head -1)"
[ "$(echo "$out" | tail -1 | tr -s ' ')" = "vad_dense_bias f32 4" ] || fail "list last line: $(echo "$out" | tail -1)"

"$tool" check "$model" >/dev/null || fail "check of the built-in model"

# Truncated: does not parse.
head -c 1000 "$model" > "$work/truncated.qxm"
msg=$("$tool" check "$work/truncated.qxm" 2>&1) && fail "check of a truncated blob succeeded"
[[ "$msg" == *"truncated.qxm: Model blob does not parse: "*"runs past the end"* ]] || fail "truncated message: $msg"
"$tool" list "$work/truncated.qxm" >/dev/null 2>&1 && fail "list of a truncated blob succeeded"

# Without conv1_bias (the second block, 64 + 512 bytes after the first of
# 64 + 99840): parses but does not bind.
{ head -c 99904 "$model"; tail -c +$((99904 + 576 + 1)) "$model"; } > "$work/nobias.qxm"
msg=$("$tool" check "$work/nobias.qxm" 2>&1) && fail "check without conv1_bias succeeded"
[[ "$msg" == *'nobias.qxm: Model does not bind: layer conv1: array "conv1_bias" is missing' ]] || fail "missing-bias message: $msg"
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
# What the library takes but no writer makes: an unknown kind (7) and a
# non-zero reserved byte, in the first block.
cp "$model" "$work/kind7.qxm" && printf '\x07' | dd of="$work/kind7.qxm" bs=1 seek=8 conv=notrunc status=none
cp "$model" "$work/reserved.qxm" && printf '\x01' | dd of="$work/reserved.qxm" bs=1 seek=3 conv=notrunc status=none
# Endless inputs are refused before anything is read, by the library's own
# rule: a device without an end (made here where the test may) and a pipe
# whose writer would go on for 2 GiB.
endless_device=/dev/zero
mknod "$work/zero" c 1 5 2>/dev/null && endless_device="$work/zero"
mkfifo "$work/endless"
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
1|nan-bias.qxm: Model array "conv1_bias" holds a non-finite value (element 3)|check "$work/nan-bias.qxm"
1|array "dense_out_weights_float" holds a non-finite value (element 100)|check "$work/inf-dense.qxm"
1|array "gru1_input_weights_float" holds a non-finite value (element 0)|check "$work/ninf-gru-float.qxm"
1|array "gru3_recurrent_scale" holds a non-finite value (element 1151)|check "$work/nan-scale.qxm"
1|array "gru2_recurrent_weights_diag" holds a non-finite value (element 7)|check "$work/nan-diag.qxm"
0||check "$work/nan-unused.qxm"
1|kind7.qxm: array "conv1_weights_float" (block 0) has the unknown kind 7 (need 0, 1 or 3)|check "$work/kind7.qxm"
1|reserved.qxm: array "conv1_weights_float" (block 0) has non-zero reserved header bytes|check "$work/reserved.qxm"
1|huge.qxm: Model file is larger than a model blob can be (2 GiB)|check "$work/huge.qxm"
1|huge.qxm: Model file is larger than a model blob can be (2 GiB)|list "$work/huge.qxm"
1|Model file has no length (not a regular file)|check "$endless_device"
1|Model file has no length (not a regular file)|list "$endless_device"
ROWS
{ yes "" | head -c $((2 * 1024 * 1024 * 1024)) >"$work/endless"; } 2>/dev/null &
msg=$("$tool" check "$work/endless" 2>&1)
rc=$?
wait
[ "$rc" -eq 1 ] && [[ "$msg" == *"endless: Cannot seek in the model file: Illegal seek" ]] || fail "endless pipe: exit $rc, '$msg'"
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
