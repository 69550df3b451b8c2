#!/usr/bin/env bash
# The denoised microphone of contrib/pipewire/quelnix-mic.conf in a private
# PipeWire instance (its own runtime, configuration and session bus, and
# WirePlumber to link the nodes), with the LADSPA plugin of the build tree.
# A stand-in microphone (a loopback whose sink pw-cat plays into) carries a
# noisy speech fixture; pw-cat records "Denoised microphone", and the
# recording, aligned by cross-correlation, must correlate at least 0.99 with
# the stream API's output for the same file. Each pass forces a graph rate
# and quantum. Then, with the plugin absent, the daemon must stay up.
#   tests/pipewire_test.sh BUILD_DIR path/to/stream_reference
# Exits 77 (skipped) when no PipeWire instance can be started here.
# QUELNIX_HOST_PRELOAD, when set, is preloaded into the PipeWire daemon,
# which loads the plugin (a sanitizer runtime for a sanitizer build);
# QUELNIX_PIPEWIRE_PASSES replaces the list of RATE:QUANTUM passes.
set -uo pipefail
BUILD=${1:?usage: pipewire_test.sh BUILD_DIR STREAM_REFERENCE}
REFERENCE=${2:?usage: pipewire_test.sh BUILD_DIR STREAM_REFERENCE}
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
for tool in pipewire wireplumber pw-cli pw-cat pw-link pw-metadata dbus-daemon sox espeak-ng; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh --deps installs it)"
done

# In memory where there is a tmpfs: pw-cat reads and writes the files from
# its real-time thread, and a disk busy with other work stalls it.
TMP=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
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

cp "$SOURCE/contrib/pipewire/quelnix-mic.conf" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/"
dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nofork --nopidfile >"$log/dbus" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus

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

# Starts the daemon at graph rate $1 (a daemon switches rates only while
# idle, so each rate gets one of its own); fails when it does not answer.
# The daemon has no devices, a dummy driver as the clock and the stand-in
# microphone; the user's drop-in folder holds the configuration under test,
# as at home.
session=()
start_daemon() {
  cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf" <<EOF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = $1
    default.clock.allowed-rates = [ $1 ]
    default.clock.min-quantum = 16
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    # Real-time priority for the data threads where the system allows it,
    # as at home: without it a busy machine makes the graph miss cycles.
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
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
  LD_PRELOAD=${QUELNIX_HOST_PRELOAD:-} ASAN_OPTIONS=detect_leaks=0 pipewire >"$log/pipewire" 2>&1 &
  session=($!)
  pids+=($!)
  for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
  timeout 5 pw-cli info 0 >/dev/null 2>&1
}
start_wireplumber() {
  wireplumber >"$log/wireplumber" 2>&1 &
  session+=($!)
  pids+=($!)
}
# The daemon and WirePlumber at graph rate $1, once the filter-chain
# captures the stand-in microphone.
start_pipewire() {
  if ! start_daemon "$1"; then
    sed 's/^/  /' "$log/pipewire" | tail -n 20
    skip "a private PipeWire daemon does not start on this machine"
  fi
  start_wireplumber
  pw-metadata -n default 0 default.configured.audio.source '{ "name": "test_mic" }' >/dev/null 2>&1
  if ! wait_link test_mic capture.quelnix_mic; then
    sed 's/^/  /' "$log/pipewire" "$log/wireplumber" | tail -n 30
    grep -q "session bus\|D-Bus" "$log/wireplumber" && skip "WirePlumber cannot run here"
    fail "the filter-chain's capture is not linked to the microphone"
    exit 1
  fi
}
stop_pipewire() {
  kill "${session[@]}" 2>/dev/null
  wait "${session[@]}" 2>/dev/null
  rm -f "$XDG_RUNTIME_DIR"/pipewire-0*
}

"$SOURCE/scripts/make_sample.sh" "$TMP/sample" >/dev/null || { echo "cannot make the fixture"; exit 1; }
# Its first 6 s at each graph rate: noise alone, then speech.
for rate in 48000 44100; do
  sox -q "$TMP/sample/noisy.wav" -r "$rate" "$TMP/noisy_$rate.wav" trim 0 6
  "$REFERENCE" run "$TMP/noisy_$rate.wav" "$TMP/reference_$rate.wav" >/dev/null || { echo "no reference output"; exit 1; }
done

# One pass of the fixture at a rate and quantum: records the denoised source and, as
# a control, the stand-in microphone itself. Sets $verdict to "pass",
# "fail" (the denoised recording is wrong while the control is clean) or
# "dropped" (PipeWire lost audio before the filter: the machine did not
# keep up), and $detail to what was measured.
play_once() {
  local rate=$1 quantum=$2 rec=$TMP/denoised.wav control=$TMP/control.wav recorders=()
  local noisy=$TMP/noisy_$rate.wav
  rm -f "$rec" "$control"
  pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null
  pw-cat --record --target quelnix_mic -P '{ node.name = denoised_recorder }' --format f32 --rate "$rate" \
    --channels 1 "$rec" >"$log/record" 2>&1 &
  recorders+=($!)
  pw-cat --record --target test_mic -P '{ node.name = control_recorder }' --format f32 --rate "$rate" \
    --channels 1 "$control" >"$log/control" 2>&1 &
  recorders+=($!)
  pids+=("${recorders[@]}")
  if ! wait_link quelnix_mic denoised_recorder || ! wait_link test_mic control_recorder; then
    verdict=fail detail="the recorders are not linked to the microphones"
    kill "${recorders[@]}" 2>/dev/null
    return
  fi
  if ! timeout 120 pw-cat --playback --target test_speaker "$noisy" >"$log/play" 2>&1; then
    verdict=fail detail="pw-cat could not play: $(cat "$log/play")"
    kill "${recorders[@]}" 2>/dev/null
    return
  fi
  # The plugin's 30 ms and a few quanta, then the recordings end.
  sleep 0.5
  kill -INT "${recorders[@]}"
  wait "${recorders[@]}"
  local control_result denoised_result
  control_result=$("$REFERENCE" correlate "$noisy" "$control" 0.995)
  local control_ok=$?
  denoised_result=$("$REFERENCE" correlate "$TMP/reference_$rate.wav" "$rec" 0.99)
  local denoised_ok=$?
  detail="denoised: $denoised_result; control: $control_result"
  if [ $denoised_ok -eq 0 ]; then verdict=pass
  elif [ $control_ok -ne 0 ]; then verdict=dropped
  else verdict=fail
  fi
}

# At 48 kHz the default quantum, the denoiser's own frame and small ones;
# at 44.1 kHz (the plugin resampling) the default quantum. A busy
# machine makes PipeWire lose a quantum now and then, anywhere in the graph,
# while a fault of the plugin shows in every pass: so a quantum fails only
# when three passes in a row miss, the last with a clean control, and it is
# reported unjudged when even the control lost audio.
judged=0 running_rate=
for pass in ${QUELNIX_PIPEWIRE_PASSES:-48000:1024 48000:480 48000:256 48000:128 44100:1024}; do
  rate=${pass%:*} quantum=${pass#*:}
  if [ "$rate" != "$running_rate" ]; then
    [ -z "$running_rate" ] || stop_pipewire
    start_pipewire "$rate"
    running_rate=$rate
  fi
  for attempt in 1 2 3; do
    play_once "$rate" "$quantum"
    [ "$verdict" = pass ] && break
  done
  case $verdict in
    pass) echo "$rate Hz, quantum $quantum: $detail"; judged=$((judged + 1)) ;;
    dropped) echo "$rate Hz, quantum $quantum: not judged, PipeWire dropped audio on this machine in $attempt tries ($detail)" ;;
    *) fail "$rate Hz, quantum $quantum: $detail"; judged=$((judged + 1)) ;;
  esac
done
stop_pipewire

# Without the plugin (as after an installation PipeWire does not search) the
# filter-chain fails alone: the daemon and WirePlumber stay up with the
# other nodes, so the user keeps the sound.
mkdir -p "$TMP/no-plugin"
if LADSPA_PATH=$TMP/no-plugin start_daemon 48000; then
  start_wireplumber
  sleep 3
  for pid in "${session[@]}"; do
    kill -0 "$pid" 2>/dev/null || fail "without the plugin, process $pid of the session died: $(tail -n 5 "$log/pipewire" "$log/wireplumber")"
  done
  timeout 5 pw-cli info 0 >/dev/null 2>&1 || fail "without the plugin, the daemon stopped answering"
  # A loaded machine (or the sanitizer build) can take a while to list them.
  for _ in $(seq 150); do pw-cli ls Node 2>/dev/null | grep -q '"test_mic"' && break; sleep 0.1; done
  pw-cli ls Node 2>/dev/null | grep -q '"test_mic"' || fail "without the plugin, the other nodes are gone"
  stop_pipewire
else
  fail "without the plugin, the daemon does not start: $(tail -n 5 "$log/pipewire")"
fi

[ "$judged" -gt 0 ] || skip "PipeWire dropped audio at every quantum on this machine"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "the denoised microphone in PipeWire gives the stream API's output"
