#!/usr/bin/env bash
# quelnix-denoise and the files it is given: where outputs go, paths that
# name the same file, bounds on what is read, the output format and '-'.
# Each table row is one case: the command, its exit status, the text its
# standard error must hold, and a check of the files afterwards.
#   tests/cli_files_test.sh path/to/quelnix-denoise
set -uo pipefail
TOOL=${1:?usage: cli_files_test.sh path/to/quelnix-denoise}
command -v sox >/dev/null || { echo "sox is needed (scripts/setup.sh --deps installs it)"; exit 1; }

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Rows: name ~ command (run by eval; $TOOL is the tool) ~ exit status ~
# text stderr must contain (empty: anything) ~ check afterwards (eval'd,
# must succeed; empty: none). Setup commands run before each table.
run_table() {
  local name cmd want_rc want_err check rc
  while IFS='~' read -r name cmd want_rc want_err check; do
    name=$(echo "$name" | sed 's/^ *//; s/ *$//')
    [ -z "$name" ] && continue
    eval "$cmd" >"$T/stdout" 2>"$T/stderr"
    rc=$?
    [ "$rc" -eq "$want_rc" ] || fail "$name: exit $rc, expected $want_rc (stderr: $(head -c 300 "$T/stderr"))"
    want_err=$(echo "$want_err" | sed 's/^ *//; s/ *$//')
    if [ -n "$want_err" ] && ! grep -qF -- "$want_err" "$T/stderr"; then
      fail "$name: stderr '$(head -c 300 "$T/stderr")' lacks '$want_err'"
    fi
    if [ -n "$(echo "$check" | tr -d ' ')" ] && ! eval "$check"; then
      fail "$name: afterwards: $check"
    fi
  done
}
is_wav() { [ "$(soxi -t "$1" 2>/dev/null)" = wav ]; }
frames() { soxi -s "$1" 2>/dev/null; }
same() { cmp -s "$1" "$2"; }

sox -q -n -r 16000 -c 1 -b 16 in.wav synth 1.5 pinknoise vol 0.3
cp in.wav in.orig
# Character devices made here, never in /dev: a null device and a full one
# (writes fail with ENOSPC). Only where the test may make device nodes.
devices=0
if mknod null c 1 3 2>/dev/null && mknod full c 1 7 2>/dev/null && echo x >null 2>/dev/null; then
  devices=1
else
  rm -f null full
  echo "note: no device nodes can be made here; device cases skipped"
fi

# ------------------------------------------------------------ output targets
echo old >old.wav && chmod 600 old.wav
echo old >owned.wav && chmod 640 owned.wav
[ "$(id -u)" -eq 0 ] && chown 12345:54321 owned.wav
echo old >target.wav && ln -s target.wav link.wav
ln -s made.wav dangling.wav
mkfifo fifo.wav fifo.csv
echo keep >keep.wav && echo keep >keep.csv
run_table <<'ROWS'
existing file keeps mode 0600 ~ $TOOL -q in.wav old.wav ~ 0 ~ ~ is_wav old.wav && [ "$(stat -c %a old.wav)" = 600 ]
owner and group carry over ~ $TOOL -q in.wav owned.wav ~ 0 ~ ~ [ "$(stat -c %a owned.wav)" = 640 ] && { [ "$(id -u)" -ne 0 ] || [ "$(stat -c %u:%g owned.wav)" = 12345:54321 ]; }
link followed, link kept ~ $TOOL -q in.wav link.wav ~ 0 ~ ~ [ -L link.wav ] && is_wav target.wav
dangling link creates its target ~ $TOOL -q in.wav dangling.wav ~ 0 ~ ~ [ -L dangling.wav ] && is_wav made.wav
WAV to a FIFO is refused ~ $TOOL -q in.wav fifo.wav ~ 1 ~ Failed to open output WAV: fifo.wav: not seekable ~ [ -p fifo.wav ]
WAV to a pipe on stdout is refused ~ $TOOL -q in.wav - | cat >/dev/null ~ 1 ~ not seekable
WAV to /dev/stdout that is a file ~ $TOOL -q in.wav /dev/stdout >stdout.wav; ls -i stdout.wav >inode.before ~ 0 ~ ~ is_wav stdout.wav && [ "$(frames stdout.wav)" = 24000 ]
VAD to a FIFO is written into it ~ { cat fifo.csv >fifo.out & } ; $TOOL -q --vad fifo.csv in.wav v.wav; wait ~ 0 ~ ~ [ -p fifo.csv ] && [ "$(wc -l <fifo.out)" -eq 150 ]
VAD to standard output ~ $TOOL -q --vad - in.wav v2.wav >vad.out; cp vad.out "$T/stdout" ~ 0 ~ ~ [ "$(wc -l <vad.out)" -eq 150 ] && is_wav v2.wav && head -1 vad.out | grep -qE '^0\.00,[01]\.[0-9]{6}$'
raw to a FIFO directly ~ { cat fifo.wav >raw.out & } ; sox in.wav -t raw -r 48000 - | $TOOL -q --raw - fifo.wav; wait ~ 0 ~ ~ [ -p fifo.wav ] && [ -s raw.out ]
raw to an existing file keeps its mode ~ sox in.wav -t raw -r 48000 in.raw; echo x >r.raw; chmod 604 r.raw; $TOOL -q --raw in.raw r.raw ~ 0 ~ ~ [ "$(stat -c %a r.raw)" = 604 ] && [ "$(stat -c %s r.raw)" -eq "$(stat -c %s in.raw)" ]
missing folder names the reason ~ $TOOL -q in.wav no/such/out.wav ~ 1 ~ Failed to open output WAV: no/such/out.wav: No such file or directory ~ [ ! -e no ]
missing input names the reason ~ $TOOL -q nothing.wav x.wav ~ 1 ~ Failed to open input WAV: nothing.wav: No such file or directory ~ [ ! -e x.wav ]
a folder as input names the reason ~ $TOOL -q . x.wav ~ 1 ~ Failed to open input WAV: .: Is a directory ~ [ ! -e x.wav ]
ROWS
if [ "$devices" -eq 1 ]; then
  run_table <<'ROWS'
character device written, not replaced ~ $TOOL -q in.wav null ~ 0 ~ ~ [ -c null ]
full device: WAV fails with the reason ~ $TOOL -q in.wav full ~ 1 ~ No space left on device ~ [ -c full ]
full VAD target: the WAV stays as it was ~ $TOOL -q --vad full in.wav keep.wav ~ 1 ~ Failed to write VAD file: full: No space left on device ~ [ "$(cat keep.wav)" = keep ] && [ -c full ]
full raw target ~ $TOOL -q --raw in.raw full ~ 1 ~ No space left on device ~ [ -c full ]
full raw target: the VAD file stays ~ $TOOL -q --raw --vad keep.csv in.raw full ~ 1 ~ No space left on device ~ [ "$(cat keep.csv)" = keep ]
raw to a device ~ $TOOL -q --raw in.raw null ~ 0 ~ ~ [ -c null ]
ROWS
fi
[ -z "$(ls -A | grep '^\.')" ] || fail "temporary files left behind: $(ls -A | grep '^\.')"

# ----------------------------------------------------------- path collisions
ln -s in.wav in-link.wav
ln in.wav in-hard.wav
echo model >m.qxm
echo keep >out.wav
run_table <<'ROWS'
--vad naming the input ~ $TOOL -q --vad in.wav in.wav o.wav ~ 2 ~ the input (in.wav) and --vad (in.wav) are the same file ~ same in.wav in.orig && [ ! -e o.wav ]
--vad through a link to the input ~ $TOOL -q --vad in-link.wav in.wav o.wav ~ 2 ~ are the same file ~ same in.wav in.orig && [ ! -e o.wav ]
--vad as a hard link of the input ~ $TOOL -q --vad in-hard.wav in.wav o.wav ~ 2 ~ are the same file ~ same in.wav in.orig
--vad naming the output ~ $TOOL -q --vad out.wav in.wav out.wav ~ 2 ~ the output (out.wav) and --vad (out.wav) are the same file ~ [ "$(cat out.wav)" = keep ]
--vad and output both new ~ $TOOL -q --vad new.wav in.wav ./new.wav ~ 2 ~ are the same file ~ [ ! -e new.wav ]
--model naming the output ~ $TOOL -q --model m.qxm in.wav m.qxm ~ 2 ~ the output (m.qxm) and --model (m.qxm) are the same file ~ [ "$(cat m.qxm)" = model ]
--raw IN IN ~ sox in.wav -t raw -r 48000 in2.raw; cp in2.raw in2.orig; $TOOL -q --raw in2.raw in2.raw ~ 2 ~ are the same file ~ same in2.raw in2.orig
stdout for both outputs ~ $TOOL -q --vad - in.wav - >both.out ~ 2 ~ are the same file ~ [ ! -s both.out ]
input and output the same file ~ cp in.wav same.wav; $TOOL -q same.wav same.wav ~ 0 ~ ~ is_wav same.wav && [ "$(frames same.wav)" = 24000 ] && ! same same.wav in.orig
the input through /proc/self/cwd ~ cp in.wav cwd.wav; $TOOL -q in.wav ref.wav; $TOOL -q cwd.wav /proc/self/cwd/cwd.wav ~ 0 ~ ~ same cwd.wav ref.wav
the input as another hard link ~ cp in.wav h1.wav; ln h1.wav h2.wav; $TOOL -q h1.wav h2.wav ~ 0 ~ ~ same h1.wav ref.wav && [ "$(stat -c %h:%i h1.wav)" = "$(stat -c %h:%i h2.wav)" ]
the input through /dev/stdout ~ cp in.wav fd.wav; $TOOL -q fd.wav /dev/stdout 1<>fd.wav ~ 0 ~ ~ same fd.wav ref.wav
ROWS
# Names of up to 255 bytes work: the temporary names are shortened.
long=$(printf 'n%.0s' $(seq 250))
run_table <<ROWS
a 254-byte output name ~ \$TOOL -q in.wav $long.wav ~ 0 ~ ~ same $long.wav ref.wav
a 255-byte VAD name ~ \$TOOL -q --vad ${long}x.csv in.wav l.wav ~ 0 ~ ~ [ "\$(wc -l <${long}x.csv)" -eq 150 ]
ROWS
[ -z "$(ls -A | grep '^\.')" ] || fail "temporary files left behind: $(ls -A | grep '^\.')"

# ---------------------------------------------------------------------- bounds
# WAV headers with a given rate, made by sox and patched.
with_rate() {  # with_rate OUT RATE
  sox -q -n -r 8000 -c 1 -b 16 "$1" synth 0.1 sine 300
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($2 & 255)) $(($2 >> 8 & 255)) $(($2 >> 16 & 255)) $(($2 >> 24 & 255)))" |
    dd of="$1" bs=1 seek=24 conv=notrunc status=none
}
with_rate r1.wav 1
with_rate r7999.wav 7999
with_rate r8000.wav 8000
with_rate r768k.wav 768000
with_rate r768k1.wav 768001
# As streaming writers make it: RIFF and data sizes of 0xffffffff.
cp in.wav endless.wav
printf '\xff\xff\xff\xff' | dd of=endless.wav bs=1 seek=4 conv=notrunc status=none
printf '\xff\xff\xff\xff' | dd of=endless.wav bs=1 seek=40 conv=notrunc status=none
sox -q -n -r 16000 -c 1 long.ogg synth 4 pinknoise vol 0.3
head -c 12000 long.ogg >cut.ogg
# Peak memory of a command in kB (its children's maximum resident size).
peak_kb() {
  python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
}
run_table <<'ROWS'
1 Hz is refused ~ $TOOL -q r1.wav o1.wav ~ 1 ~ Unsupported sample rate: 1 ~ [ ! -e o1.wav ]
7999 Hz is refused ~ $TOOL -q r7999.wav o2.wav ~ 1 ~ Unsupported sample rate: 7999 ~ [ ! -e o2.wav ]
768001 Hz is refused ~ $TOOL -q r768k1.wav o3.wav ~ 1 ~ Unsupported sample rate: 768001 ~ [ ! -e o3.wav ]
8 kHz is taken ~ $TOOL -q r8000.wav o4.wav ~ 0 ~ ~ [ "$(frames o4.wav)" = 800 ]
768 kHz is taken ~ $TOOL -q r768k.wav o5.wav ~ 0 ~ ~ [ "$(frames o5.wav)" = 800 ]
WAV of unknown length on stdin ~ cat in.wav | $TOOL -q - piped.wav ~ 0 ~ ~ [ "$(frames piped.wav)" = 24000 ]
a streamed header's endless size is not trusted ~ cat endless.wav | $TOOL -q - streamed.wav ~ 0 ~ ~ [ "$(frames streamed.wav)" = 24000 ]
truncated Ogg read to its end ~ $TOOL -q cut.ogg cut-out.ogg ~ 0 ~ ~ [ "$(frames cut-out.ogg)" -gt 0 ] && [ "$(frames cut-out.ogg)" -lt 64000 ]
ROWS
# Memory does not follow the declared length: a 4-minute file costs what a
# 4-second one does, within a few MB (the sanitizer build's shadow memory
# aside, both runs are alike).
sox -q -n -r 16000 -c 1 -b 16 long.wav synth 240 pinknoise vol 0.3
short_kb=$(peak_kb "$TOOL" -q in.wav mem1.wav)
long_kb=$(peak_kb "$TOOL" -q long.wav mem2.wav)
[ "$long_kb" -lt $((short_kb + 8000)) ] || fail "memory grows with the input: ${short_kb} kB for 1.5 s, ${long_kb} kB for 240 s"

# ------------------------------------------------------------------ signals
# A run stopped by a signal leaves no temporary file and every old output as
# it was, and ends by that signal. The tool is started by Python so that it
# gets the signals' default handling (a shell's background job ignores
# SIGINT).
echo keep >sig.wav && echo keep >sig.csv
for sig in INT TERM HUP; do
  rc=$(python3 -c 'import signal, subprocess, sys, time
p = subprocess.Popen(sys.argv[2:])
time.sleep(0.3)
p.send_signal(getattr(signal, "SIG" + sys.argv[1]))
print(p.wait())' "$sig" "$TOOL" -q --vad sig.csv long.wav sig.wav)
  want=-$(kill -l "$sig")
  [ "$rc" = "$want" ] || fail "SIG$sig: the tool ended with $rc, expected death by the signal ($want)"
  [ "$(cat sig.wav)" = keep ] && [ "$(cat sig.csv)" = keep ] || fail "SIG$sig: an old output changed"
  [ -z "$(ls -A | grep '^\.')" ] || fail "SIG$sig left temporary files: $(ls -A | grep '^\.')"
done
# SIGPIPE: the VAD lines go to a reader that stops early.
"$TOOL" -q --vad - long.wav sig.wav | head -1 >/dev/null
rc=${PIPESTATUS[0]}
[ "$rc" -eq $((128 + $(kill -l PIPE))) ] || fail "SIGPIPE: exit $rc"
[ "$(cat sig.wav)" = keep ] || fail "SIGPIPE: the old output changed"
[ -z "$(ls -A | grep '^\.')" ] || fail "SIGPIPE left temporary files: $(ls -A | grep '^\.')"

# -------------------------------------------------------------- permissions
# As an unprivileged user (nobody, when the test runs as root): a file the
# user could not open for writing is refused; one in a folder the user may
# not write, or with other hard links, is rewritten in place, keeping its
# inode and every name.
as_user() { "$@"; }
if [ "$(id -u)" -eq 0 ]; then
  as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
  chmod 755 "$T"
fi
mkdir -p locked open
cp in.wav locked/in.wav
echo old >locked/mine.wav && echo old >open/theirs.wav && echo old >open/linked.wav && echo old >open/private.wav
ln open/linked.wav open/other-name.wav
chmod 600 open/private.wav
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 locked/mine.wav open open/linked.wav open/private.wav
  chmod 444 open/theirs.wav  # root's
else
  chmod 444 open/theirs.wav
fi
chmod 555 locked
before=$(stat -c %i locked/mine.wav)
run_table <<'ROWS'
a writable file in a read-only folder ~ as_user $TOOL -q locked/in.wav locked/mine.wav ~ 0 ~ ~ same locked/mine.wav ref.wav && [ "$(stat -c %i locked/mine.wav)" = "$before" ]
a new file in a read-only folder ~ as_user $TOOL -q in.wav locked/new.wav ~ 1 ~ locked/new.wav: Permission denied ~ [ ! -e locked/new.wav ]
a file the user may not write ~ as_user $TOOL -q in.wav open/theirs.wav ~ 1 ~ open/theirs.wav: Permission denied ~ [ "$(cat open/theirs.wav)" = old ]
a file with another hard link ~ as_user $TOOL -q in.wav open/linked.wav ~ 0 ~ ~ same open/linked.wav ref.wav && same open/other-name.wav ref.wav && [ "$(stat -c %h open/linked.wav)" = 2 ]
a private file keeps mode and owner ~ as_user $TOOL -q in.wav open/private.wav ~ 0 ~ ~ same open/private.wav ref.wav && [ "$(stat -c %a open/private.wav)" = 600 ] && { [ "$(id -u)" -ne 0 ] || [ "$(stat -c %u open/private.wav)" = 65534 ]; }
ROWS
chmod 755 locked
[ -z "$(ls -A locked open | grep '^\.')" ] || fail "temporary files left: $(ls -A locked open | grep '^\.')"

# ----------------------------------------------------------- output format
sox -q -n -r 44100 -c 1 -b 16 f16.flac synth 1 pinknoise vol 0.3
sox -q -n -r 22050 -c 2 -b 24 w24.wav synth 1 pinknoise vol 0.3
sox -q -n -r 16000 -c 1 -e floating-point -b 32 wf.wav synth 1 pinknoise vol 0.3
run_table <<'ROWS'
FLAC stays FLAC ~ $TOOL -q f16.flac f16-out.flac ~ 0 ~ ~ [ "$(soxi -t f16-out.flac)" = flac ] && [ "$(soxi -b f16-out.flac)" = 16 ] && [ "$(frames f16-out.flac)" = 44100 ]
24-bit stays 24-bit ~ $TOOL -q w24.wav w24-out.wav ~ 0 ~ ~ [ "$(soxi -b w24-out.wav)" = 24 ] && [ "$(soxi -c w24-out.wav)" = 2 ]
float stays float ~ $TOOL -q wf.wav wf-out.wav ~ 0 ~ ~ soxi -e wf-out.wav | grep -q 'Floating Point'
16-bit WAV stays 16-bit WAV ~ $TOOL -q in.wav in-out.wav ~ 0 ~ ~ is_wav in-out.wav && [ "$(soxi -b in-out.wav)" = 16 ]
override: FLAC to 16-bit WAV ~ $TOOL -q --type wav --format s16 f16.flac f-out.wav ~ 0 ~ ~ is_wav f-out.wav && [ "$(soxi -b f-out.wav)" = 16 ]
override: float to 24-bit ~ $TOOL -q --format s24 wf.wav wf24.wav ~ 0 ~ ~ is_wav wf24.wav && [ "$(soxi -b wf24.wav)" = 24 ]
override: 16-bit WAV to FLAC ~ $TOOL -q -t flac in.wav in.flac ~ 0 ~ ~ [ "$(soxi -t in.flac)" = flac ]
FLAC cannot hold floats ~ $TOOL -q --format f32 f16.flac bad.flac ~ 1 ~ cannot write that format ~ [ ! -e bad.flac ]
the extension names the type ~ $TOOL -q in.wav ext.flac ~ 0 ~ ~ [ "$(soxi -t ext.flac)" = flac ] && [ "$(soxi -b ext.flac)" = 16 ]
... in upper case too ~ $TOOL -q in.wav EXT.OGG ~ 0 ~ ~ [ "$(soxi -t EXT.OGG)" = vorbis ]
... and FLAC to WAV ~ $TOOL -q f16.flac ext.wav ~ 0 ~ ~ is_wav ext.wav && [ "$(frames ext.wav)" = 44100 ]
no extension: the input's type ~ $TOOL -q f16.flac noext ~ 0 ~ ~ [ "$(soxi -t noext 2>/dev/null || file -b noext)" = flac ] || head -c 4 noext | grep -q fLaC
an extension it cannot write ~ $TOOL -q in.wav bad.xyz ~ 2 ~ cannot write .xyz files (bad.xyz) ~ [ ! -e bad.xyz ]
--type over the extension ~ $TOOL -q --type wav f16.flac typed.flac ~ 0 ~ ~ is_wav typed.flac
--type same: the input's ~ $TOOL -q --type same f16.flac same-type.wav ~ 0 ~ ~ head -c 4 same-type.wav | grep -q fLaC
raw input with a sound file's header ~ $TOOL -q --raw in.wav warned.raw ~ 0 ~ warning: in.wav starts with a 'RIFF' signature ~ [ -s warned.raw ]
raw input without one ~ $TOOL -q --raw in.raw unwarned.raw ~ 0 ~ ~ [ ! -s "$T/stderr" ]
WAV from stdin ~ $TOOL -q - stdin-out.wav <in.wav ~ 0 ~ ~ is_wav stdin-out.wav && [ "$(frames stdin-out.wav)" = 24000 ]
FLAC from a pipe ~ cat f16.flac | $TOOL -q - pipe-out.flac ~ 0 ~ ~ [ "$(soxi -t pipe-out.flac)" = flac ] && [ "$(frames pipe-out.flac)" = 44100 ]
WAV from stdin to a file on stdout ~ $TOOL -q - - <in.wav >both.wav ~ 0 ~ ~ is_wav both.wav && [ "$(frames both.wav)" = 24000 ]
ROWS

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all file-handling checks passed"
