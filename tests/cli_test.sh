#!/usr/bin/env bash
# End-to-end checks of quelnix-denoise: options, usage errors, the VAD file,
# the raw stream and model errors.
#   tests/cli_test.sh path/to/quelnix-denoise
set -uo pipefail
TOOL=${1:?usage: cli_test.sh path/to/quelnix-denoise}
command -v sox >/dev/null || { echo "sox is needed (scripts/setup.sh --deps installs it)"; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the tool; leaves the exit status in $rc and output in $TMP/out, $TMP/err.
run() {
  "$TOOL" "$@" >"$TMP/out" 2>"$TMP/err"
  rc=$?
}
expect_rc() {
  local want=$1; shift
  run "$@"
  [ "$rc" -eq "$want" ] || fail "'$*' exited $rc, expected $want (stderr: $(head -c 300 "$TMP/err"))"
}

# Fixtures: a 48 kHz mono file of 144123 frames (300.26 frames of 480) and a
# 44.1 kHz stereo file.
sox -q -n -r 48000 -c 1 -b 16 "$TMP/tone.wav" synth 144123s sine 220 vol 0.3
sox -q -n -r 48000 -c 1 -b 16 "$TMP/noise.wav" synth 144123s pinknoise vol 0.2
sox -q -m "$TMP/tone.wav" "$TMP/noise.wav" "$TMP/mono.wav"
sox -q -n -r 44100 -c 2 -b 16 "$TMP/stereo.wav" synth 2 pinknoise vol 0.3
[ "$(soxi -s "$TMP/mono.wav")" = 144123 ] || fail "fixture mono.wav has $(soxi -s "$TMP/mono.wav") frames"

# --- help and version
expect_rc 0 --help
grep -q "^Usage: quelnix-denoise \[options\] IN.wav OUT.wav" "$TMP/out" || fail "--help lacks the usage line"
grep -q "1440 samples" "$TMP/out" || fail "--help does not state the raw stream latency"
for opt in --model --int8 --vad --attenuation-limit --channels --raw --rate --format --quiet --version; do
  grep -q -- "$opt" "$TMP/out" || fail "--help does not mention $opt"
done
expect_rc 0 -h
expect_rc 0 --version
grep -qx "quelnix-denoise [0-9]*\.[0-9]*\.[0-9]*" "$TMP/out" || fail "--version printed '$(cat "$TMP/out")'"

# --- bad usage: exit 2 with a hint, nothing written
while IFS= read -r line; do
  eval "args=($line)"
  expect_rc 2 "${args[@]}"
  grep -q -- "--help" "$TMP/err" || fail "'$line' gave no hint: $(cat "$TMP/err")"
done <<EOF

"$TMP/mono.wav"
"$TMP/mono.wav" "$TMP/bad1.wav" extra
--no-such-option "$TMP/mono.wav" "$TMP/bad1.wav"
--attenuation-limit abc "$TMP/mono.wav" "$TMP/bad1.wav"
--attenuation-limit 1001 "$TMP/mono.wav" "$TMP/bad1.wav"
--attenuation-limit nan "$TMP/mono.wav" "$TMP/bad1.wav"
--attenuation-limit 6dB "$TMP/mono.wav" "$TMP/bad1.wav"
"$TMP/mono.wav" "$TMP/bad1.wav" --model
--int8 --model "$TMP/mono.wav" "$TMP/mono.wav" "$TMP/bad1.wav"
--channels both "$TMP/stereo.wav" "$TMP/bad1.wav"
--channels 2 "$TMP/stereo.wav" "$TMP/bad1.wav"
--rate 44100 "$TMP/mono.wav" "$TMP/bad1.wav"
--format u8 "$TMP/mono.wav" "$TMP/bad1.wav"
--type mp9 "$TMP/mono.wav" "$TMP/bad1.wav"
--raw --type wav "$TMP/mono.wav" "$TMP/bad1.wav"
--raw --rate 7999 "$TMP/mono.wav" "$TMP/bad1.wav"
--raw --rate 44.1k "$TMP/mono.wav" "$TMP/bad1.wav"
--raw --channels 3 "$TMP/mono.wav" "$TMP/bad1.wav"
--raw --channels mix "$TMP/mono.wav" "$TMP/bad1.wav"
--raw --format s8 "$TMP/mono.wav" "$TMP/bad1.wav"
EOF
[ ! -e "$TMP/bad1.wav" ] || fail "bad usage wrote an output file"

# --- a normal run: summary on stderr, same length, 16-bit
expect_rc 0 "$TMP/mono.wav" "$TMP/mono-out.wav"
grep -q "real-time factor" "$TMP/err" || fail "no summary line: $(cat "$TMP/err")"
[ "$(wc -l <"$TMP/err")" -eq 1 ] || fail "summary is not one line: $(cat "$TMP/err")"
[ "$(soxi -s "$TMP/mono-out.wav")" = 144123 ] || fail "output length $(soxi -s "$TMP/mono-out.wav")"
[ "$(soxi -b "$TMP/mono-out.wav")" = 16 ] || fail "output is not 16-bit"
expect_rc 0 --quiet "$TMP/stereo.wav" "$TMP/stereo-out.wav"
[ ! -s "$TMP/err" ] && [ ! -s "$TMP/out" ] || fail "--quiet still printed: $(cat "$TMP/err")"
[ "$(soxi -c "$TMP/stereo-out.wav")" = 2 ] && [ "$(soxi -r "$TMP/stereo-out.wav")" = 44100 ] ||
  fail "stereo output lost its layout"

# --- progress bar: only on a terminal and only for inputs longer than 5 s
if command -v script >/dev/null; then
  sox -q -n -r 16000 -c 1 -b 16 "$TMP/long.wav" synth 6 pinknoise vol 0.2
  script -qec "'$TOOL' '$TMP/long.wav' '$TMP/long-out.wav'" /dev/null >"$TMP/tty.log" 2>&1 </dev/null
  grep -q "100%" "$TMP/tty.log" || fail "no progress bar on a terminal: $(head -c 200 "$TMP/tty.log")"
  script -qec "'$TOOL' '$TMP/mono.wav' '$TMP/short-out.wav'" /dev/null >"$TMP/tty.log" 2>&1 </dev/null
  grep -q "%" "$TMP/tty.log" && fail "progress bar shown for a 3 s input"
  "$TOOL" "$TMP/long.wav" "$TMP/long-out.wav" 2>"$TMP/err"
  grep -q "%" "$TMP/err" && fail "progress bar written to a non-terminal"
fi

# --- failures: exit 1 with the library's message
expect_rc 1 "$TMP/missing.wav" "$TMP/x.wav"
grep -q "Failed to open input WAV: $TMP/missing.wav" "$TMP/err" || fail "missing input: $(cat "$TMP/err")"
expect_rc 1 "$TMP/mono.wav" "$TMP/no-dir/x.wav"
grep -q "Failed to open output WAV: $TMP/no-dir/x.wav" "$TMP/err" || fail "bad output dir: $(cat "$TMP/err")"
head -c 1000 /dev/urandom >"$TMP/bad.model"
expect_rc 1 --model "$TMP/bad.model" "$TMP/mono.wav" "$TMP/m.wav"
grep -q "bad.model: not a usable model" "$TMP/err" || fail "bad model: $(cat "$TMP/err")"
[ ! -e "$TMP/m.wav" ] || fail "a bad model still wrote output"
expect_rc 1 --model "$TMP/no-such.model" "$TMP/mono.wav" "$TMP/m.wav"
grep -q "no-such.model: cannot read the model file" "$TMP/err" || fail "missing model: $(cat "$TMP/err")"

# --- the built-in int8 form: a full-length output that differs from the float form's
expect_rc 0 -q "$TMP/mono.wav" "$TMP/f32.wav"
expect_rc 0 -q --int8 "$TMP/mono.wav" "$TMP/i8.wav"
[ "$(soxi -s "$TMP/i8.wav")" = 144123 ] || fail "--int8 output has $(soxi -s "$TMP/i8.wav") frames"
cmp -s "$TMP/f32.wav" "$TMP/i8.wav" && fail "--int8 gave the float form's output"
expect_rc 0 -q -8 "$TMP/mono.wav" "$TMP/i8-short.wav"
cmp -s "$TMP/i8.wav" "$TMP/i8-short.wav" || fail "-8 gave another output than --int8"

# --- VAD: one line per 10 ms frame of input, "seconds,probability"
expect_rc 0 -q --vad "$TMP/vad.csv" "$TMP/mono.wav" "$TMP/v.wav"
[ "$(wc -l <"$TMP/vad.csv")" -eq 301 ] || fail "vad.csv has $(wc -l <"$TMP/vad.csv") lines, expected 301"
grep -vqE '^[0-9]+\.[0-9]{2},[01]\.[0-9]{6}$' "$TMP/vad.csv" && fail "malformed vad line: $(grep -vE '^[0-9]+\.[0-9]{2},[01]\.[0-9]{6}$' "$TMP/vad.csv" | head -1)"
[ "$(head -1 "$TMP/vad.csv" | cut -d, -f1)" = 0.00 ] && [ "$(tail -1 "$TMP/vad.csv" | cut -d, -f1)" = 3.00 ] ||
  fail "vad times run $(head -1 "$TMP/vad.csv" | cut -d, -f1) to $(tail -1 "$TMP/vad.csv" | cut -d, -f1)"
cmp -s "$TMP/v.wav" "$TMP/mono-out.wav" || fail "--vad changed the audio"

# --- attenuation limit: 0 dB differs from plain denoising, large equals it
expect_rc 0 -q -a 0 "$TMP/mono.wav" "$TMP/a0.wav"
expect_rc 0 -q --attenuation-limit=400 "$TMP/mono.wav" "$TMP/a400.wav"
cmp -s "$TMP/a400.wav" "$TMP/mono-out.wav" || fail "a 400 dB limit is not plain denoising"
cmp -s "$TMP/a0.wav" "$TMP/mono-out.wav" && fail "a 0 dB limit did not change the output"

# --- stereo: channels apart by default, the mono mix on request; a left-only
# file stays silent on the right instead of coming out on both 6 dB down
sox -q -n -r 44100 -c 2 -b 16 "$TMP/tones.wav" synth 2 sine 220 sine 330 vol 0.3
sox -q -m "$TMP/tones.wav" "$TMP/stereo.wav" "$TMP/voiced.wav"
sox -q "$TMP/voiced.wav" "$TMP/left.wav" remix 1
sox -q "$TMP/voiced.wav" "$TMP/left-only.wav" remix 1 0
expect_rc 0 -q "$TMP/left-only.wav" "$TMP/lo-sep.wav"
expect_rc 0 -q --channels separate "$TMP/left-only.wav" "$TMP/lo-sep2.wav"
cmp -s "$TMP/lo-sep.wav" "$TMP/lo-sep2.wav" || fail "separate is not the default for stereo"
expect_rc 0 -q "$TMP/left.wav" "$TMP/left-out.wav"
sox "$TMP/lo-sep.wav" -t raw "$TMP/lo-right.raw" remix 2
cmp -s "$TMP/lo-right.raw" <(head -c "$(stat -c %s "$TMP/lo-right.raw")" /dev/zero) || fail "a silent right channel came out non-silent"
cmp -s <(sox "$TMP/lo-sep.wav" -t raw - remix 1) <(sox "$TMP/left-out.wav" -t raw -) ||
  fail "the left channel is not denoised as the mono file is"
expect_rc 0 -q "$TMP/voiced.wav" "$TMP/st-sep.wav"
expect_rc 0 -q -c mix "$TMP/voiced.wav" "$TMP/st-mix.wav"
cmp -s <(sox "$TMP/st-mix.wav" -t raw - remix 1) <(sox "$TMP/st-mix.wav" -t raw - remix 2) ||
  fail "--channels mix gave different channels"
cmp -s "$TMP/st-mix.wav" "$TMP/st-sep.wav" && fail "--channels mix equals the separate result"

# --- raw stream through a pipe: same length, and the file result one latency later
sox "$TMP/mono.wav" -t raw -e signed -b 16 -L "$TMP/in.raw"
cat "$TMP/in.raw" | "$TOOL" --raw -q - - >"$TMP/out.raw" 2>"$TMP/err"
rc=$?
[ "$rc" -eq 0 ] || fail "--raw pipe exited $rc: $(cat "$TMP/err")"
[ "$(stat -c %s "$TMP/out.raw")" -eq "$(stat -c %s "$TMP/in.raw")" ] ||
  fail "raw output has $(stat -c %s "$TMP/out.raw") bytes, input $(stat -c %s "$TMP/in.raw")"
sox "$TMP/mono-out.wav" -t raw -e signed -b 16 -L "$TMP/file.raw"
lag=$((1440 * 2))
n=$(($(stat -c %s "$TMP/in.raw") - lag))
cmp -s <(tail -c +$((lag + 1)) "$TMP/out.raw") <(head -c "$n" "$TMP/file.raw") ||
  fail "raw output is not the file output delayed by 1440 samples"
# The first frame of a new stream is silent.
head -c 960 "$TMP/out.raw" | cmp -s - <(head -c 960 /dev/zero) || fail "raw output does not start with a silent frame"
# A partial last frame and an odd trailing byte.
head -c 1001 "$TMP/in.raw" | "$TOOL" --raw -q - "$TMP/short.raw" 2>"$TMP/err" || fail "--raw short input: $(cat "$TMP/err")"
[ "$(stat -c %s "$TMP/short.raw")" -eq 1000 ] || fail "short raw output has $(stat -c %s "$TMP/short.raw") bytes"
"$TOOL" --raw -q -a 0 "$TMP/in.raw" "$TMP/a0.raw" 2>"$TMP/err" || fail "--raw -a 0: $(cat "$TMP/err")"
sox "$TMP/a0.wav" -t raw -e signed -b 16 -L "$TMP/a0file.raw"
cmp -s <(tail -c +$((lag + 1)) "$TMP/a0.raw") <(head -c "$n" "$TMP/a0file.raw") ||
  fail "raw attenuation limit differs from the file one"

# Raw layouts. Stereo at 44.1 kHz is the stereo file's result delayed by
# the stream latency, found by its match; 24-bit and float samples carry the
# 16-bit result's values within one step.
sox "$TMP/voiced.wav" -t raw -e signed -b 16 -L "$TMP/st.raw"
"$TOOL" --raw -q --rate 44100 --channels 2 "$TMP/st.raw" "$TMP/st-out.raw" 2>"$TMP/err" || fail "--raw stereo: $(cat "$TMP/err")"
sox "$TMP/st-sep.wav" -t raw -e signed -b 16 -L "$TMP/st-file.raw"
python3 - "$TMP/st.raw" "$TMP/st-out.raw" "$TMP/st-file.raw" <<'PY' || fail "raw 44.1 kHz stereo is not the file result delayed"
import sys
raw_in, out, ref = (open(p, "rb").read() for p in sys.argv[1:])
assert len(out) == len(raw_in), (len(out), len(raw_in))
lags = [l for l in range(1323, 3000) if out[4 * l:] == ref[:len(ref) - 4 * l]]
assert len(lags) == 1, lags
PY
for f in s24 f32; do
  sox -q "$TMP/mono.wav" -t raw -e "$([ $f = f32 ] && echo floating-point || echo signed)" -b "${f#?}" -L "$TMP/in.$f"
  "$TOOL" --raw -q --format $f "$TMP/in.$f" "$TMP/out.$f" 2>"$TMP/err" || fail "--raw --format $f: $(cat "$TMP/err")"
done
python3 - "$TMP/out.raw" "$TMP/out.s24" "$TMP/out.f32" <<'PY' || fail "raw s24/f32 output differs from s16"
import struct, sys
s16, s24, f32 = (open(p, "rb").read() for p in sys.argv[1:])
n = len(s16) // 2
assert len(s24) == 3 * n and len(f32) == 4 * n, (len(s16), len(s24), len(f32))
a = struct.unpack("<%dh" % n, s16)
b = [int.from_bytes(s24[3 * i:3 * i + 3], "little", signed=True) for i in range(n)]
c = struct.unpack("<%df" % n, f32)
worst = max(max(abs(x - y * 32767 / 8388607), abs(x - max(-1, min(1, z)) * 32767)) for x, y, z in zip(a, b, c))
assert worst <= 1.0, worst
assert max(abs(x) for x in a) > 1000
PY

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all CLI checks passed"
