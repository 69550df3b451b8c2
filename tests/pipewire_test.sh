#!/usr/bin/env bash
# The denoised microphone of contrib/pipewire/quelnix-mic.conf in a private
# PipeWire instance (its own runtime, configuration and session bus, and
# WirePlumber to link the nodes), with the LADSPA plugin of the build tree.
# A stand-in microphone (a loopback whose sink pw-cat plays into) carries a
# noisy speech fixture; pw-cat records "Denoised microphone", and the
# recording, aligned by cross-correlation, must correlate at least 0.99 with
# the stream API's output for the same file. Each run forces a quantum: the
# default one, and the denoiser's own frame. (Smaller quanta are left to the
# plugin's unit test: on a loaded machine PipeWire's own loopback drops
# whole quanta below about 512 frames, with or without the plugin.)
#   tests/pipewire_test.sh BUILD_DIR path/to/stream_reference
# Exits 77 (skipped) when no PipeWire instance can be started here.
# QUELNIX_HOST_PRELOAD, when set, is preloaded into the PipeWire daemon,
# which loads the plugin (a sanitizer runtime for a sanitizer build).
set -uo pipefail
BUILD=${1:?usage: pipewire_test.sh BUILD_DIR STREAM_REFERENCE}
REFERENCE=${2:?usage: pipewire_test.sh BUILD_DIR STREAM_REFERENCE}
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
for tool in pipewire wireplumber pw-cli pw-cat pw-link pw-metadata dbus-daemon sox espeak-ng; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh --deps installs it)"
done

TMP=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Everything PipeWire, WirePlumber and D-Bus read or write lies in $TMP.
export XDG_RUNTIME_DIR=$TMP/run XDG_CONFIG_HOME=$TMP/config XDG_STATE_HOME=$TMP/state XDG_DATA_HOME=$TMP/data
export LADSPA_PATH=$BUILD/plugins/ladspa
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PIPEWIRE_CONFIG_DIR DISPLAY WAYLAND_DISPLAY
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
log=$TMP/log
mkdir -p "$log"

# The daemon: no devices, a dummy driver as the clock, and the stand-in
# microphone. The user's drop-in folder holds the configuration under test,
# as it would at home.
cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf" <<'EOF'
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.min-quantum = 16
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-loopback
        args = {
            audio.position = [ MONO ]
            capture.props = { node.name = test_speaker media.class = Audio/Sink }
            playback.props = { node.name = test_mic media.class = Audio/Source }
        }
    }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Dummy-Driver
            node.group      = pipewire.dummy
            priority.driver = 20000
        }
    }
]
EOF
cp "$SOURCE/contrib/pipewire/quelnix-mic.conf" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/"

dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nofork --nopidfile >"$log/dbus" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
LD_PRELOAD=${QUELNIX_HOST_PRELOAD:-} ASAN_OPTIONS=detect_leaks=0 pipewire >"$log/pipewire" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
if ! timeout 5 pw-cli info 0 >/dev/null 2>&1; then
  sed 's/^/  /' "$log/pipewire" | tail -n 20
  skip "a private PipeWire daemon does not start on this machine"
fi
wireplumber >"$log/wireplumber" 2>&1 &
pids+=($!)

# Waits until `pw-link -l` shows a link from $1's output to $2's input.
wait_link() {
  for _ in $(seq 100); do
    pw-link -l 2>/dev/null | awk -v a="$1:" -v b="$2:" '
      index($0, a) == 1 { from = 1; next }
      /^[^ ]/ { from = 0 }
      from && /\|->/ && index($2, b) == 1 { found = 1 }
      END { exit !found }' && return 0
    sleep 0.1
  done
  return 1
}
pw-metadata -n default 0 default.configured.audio.source '{ "name": "test_mic" }' >/dev/null 2>&1
if ! wait_link test_mic capture.quelnix_mic; then
  sed 's/^/  /' "$log/pipewire" "$log/wireplumber" | tail -n 30
  pw-link -l
  grep -q "session bus\|D-Bus" "$log/wireplumber" && skip "WirePlumber cannot run here"
  fail "the filter-chain's capture is not linked to the microphone"
  exit 1
fi

"$SOURCE/scripts/make_sample.sh" "$TMP/sample" >/dev/null || { echo "cannot make the fixture"; exit 1; }
noisy=$TMP/sample/noisy.wav
"$REFERENCE" run "$noisy" "$TMP/reference.wav" >/dev/null || { echo "no reference output"; exit 1; }

for quantum in 1024 480; do
  pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null
  rec=$TMP/recorded_$quantum.wav
  pw-cat --record --target quelnix_mic --format f32 --rate 48000 --channels 1 "$rec" >"$log/record" 2>&1 &
  recorder=$!
  pids+=("$recorder")
  if ! wait_link quelnix_mic pw-cat; then
    fail "quantum $quantum: pw-cat is not linked to the denoised microphone"
    continue
  fi
  timeout 120 pw-cat --playback --target test_speaker "$noisy" >"$log/play" 2>&1 ||
    fail "quantum $quantum: pw-cat could not play: $(cat "$log/play")"
  # The plugin's 30 ms and a few quanta, then the recording ends.
  sleep 0.5
  kill -INT "$recorder"
  wait "$recorder"
  "$REFERENCE" correlate "$TMP/reference.wav" "$rec" 0.99 >"$log/correlate" ||
    fail "quantum $quantum: $(cat "$log/correlate")"
  echo "quantum $quantum: $(cat "$log/correlate")"
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "the denoised microphone in PipeWire gives the stream API's output"
