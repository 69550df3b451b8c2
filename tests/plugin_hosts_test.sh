#!/usr/bin/env bash
# The plugins in the command-line hosts of their standards: analyseplugin
# and lv2info accept them, the LV2 bundle validates against the LV2 schemas,
# and applyplugin, sox's ladspa effect and lv2apply denoise a noisy speech
# fixture exactly as the stream API does (within one 16-bit step where the
# host goes through 16 bits).
#   tests/plugin_hosts_test.sh BUILD_DIR path/to/stream_reference
# QUELNIX_HOST_PRELOAD, when set, is preloaded into each host (a sanitizer
# runtime for a sanitizer build).
set -uo pipefail
BUILD=${1:?usage: plugin_hosts_test.sh BUILD_DIR STREAM_REFERENCE}
REFERENCE=${2:?usage: plugin_hosts_test.sh BUILD_DIR STREAM_REFERENCE}
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
for tool in analyseplugin applyplugin lv2info lv2apply sord_validate sox espeak-ng; do
  command -v "$tool" >/dev/null || { echo "$tool is needed: scripts/setup.sh --deps installs it"; exit 1; }
done
LADSPA_PLUGIN=$BUILD/plugins/ladspa/quelnix.so
export LV2_PATH=$BUILD/plugins/lv2
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
host() { LD_PRELOAD=${QUELNIX_HOST_PRELOAD:-} ASAN_OPTIONS=detect_leaks=0 "$@"; }

# --- descriptions
host analyseplugin "$LADSPA_PLUGIN" >"$TMP/analyse" 2>&1 || fail "analyseplugin rejects the plugin: $(cat "$TMP/analyse")"
for line in 'Plugin Label: "quelnix_mono"' 'Plugin Label: "quelnix_stereo"' \
            '"Attenuation limit (dB)" input, control, 0 to 100, default 100' \
            '"Gate threshold" input, control, 0 to 0.99, default 0' \
            '"Gate hold (ms)" input, control, 0 to 2000, default 440' \
            '"Voice probability" output, control, 0 to 1, default 0' \
            '"latency" output, control, 0 to 192000, default 0, integer' \
            '"Int8 weights" input, control, toggled, default 0' \
            'Environment: Normal or Hard Real-Time'; do
  grep -qF -- "$line" "$TMP/analyse" || fail "analyseplugin does not show: $line"
done
for uri_port in urn:quelnix:denoise:mono:6 urn:quelnix:denoise:stereo:8; do
  uri=${uri_port%:*}
  host lv2info "$uri" >"$TMP/info" 2>&1 || fail "lv2info rejects $uri: $(head -c 500 "$TMP/info")"
  grep -q "Has latency: *yes, reported by port ${uri_port##*:}$" "$TMP/info" || fail "lv2info: $uri reports no latency port"
  grep -q "Optional Features: *http://lv2plug.in/ns/lv2core#hardRTCapable" "$TMP/info" ||
    fail "lv2info: $uri is not hard-RT capable"
  grep -q "Default: *300.0" "$TMP/info" || fail "lv2info: $uri lacks the 300 ms gate hold default"
done
# The presets, as hosts load them (through lilv), for both plugins.
want_presets='Gentle attenuation_limit=12 gate_hold=300 gate_threshold=0
Streaming attenuation_limit=100 gate_hold=300 gate_threshold=0.5
Strong attenuation_limit=100 gate_hold=300 gate_threshold=0'
for uri in urn:quelnix:denoise:mono urn:quelnix:denoise:stereo; do
  got=$(python3 "$SOURCE/tests/lv2_presets.py" "$uri" 2>&1)
  [ "$got" = "$want_presets" ] || fail "presets of $uri: $got"
done
# The bundle against the schemas that lv2-dev installs (with those of the
# vocabularies they use).
schemas=$(find /usr/lib/lv2 -name '*.ttl' -not -path '*/quelnix.lv2/*')
# shellcheck disable=SC2086
sord_validate $schemas "$LV2_PATH"/quelnix.lv2/*.ttl >"$TMP/validate" 2>&1 ||
  fail "sord_validate: $(head -c 1000 "$TMP/validate")"

# --- fixtures: the project's noisy speech, a stereo pair (the right channel
# is the left reversed) and both at 44.1 kHz
"$SOURCE/scripts/make_sample.sh" "$TMP/sample" >/dev/null || { echo "cannot make the fixture"; exit 1; }
sox -q "$TMP/sample/noisy.wav" "$TMP/reversed.wav" reverse
sox -q -M "$TMP/sample/noisy.wav" "$TMP/reversed.wav" "$TMP/stereo48.wav"
sox -q "$TMP/sample/noisy.wav" "$TMP/mono48.wav"
for f in mono stereo; do sox -q "$TMP/${f}48.wav" -r 44100 "$TMP/${f}44.wav"; done

# RMS of the opening noise-only stretch (0.1 s to 0.45 s).
noise_rms() { sox "$1" -n trim 0.1 0.35 stat 2>&1 | awk '/^RMS +amplitude/ {print $3}'; }

# host, plugin, fixture, then the four control values (limit dB, gate
# threshold, gate hold ms, int8 weights). applyplugin reads and writes 16-bit
# WAV; lv2apply writes the input's encoding, here float, so it must match
# exactly. sox takes a value for every control port in order, the two
# outputs (voice probability, latency) included; sox-defaults gives none,
# so its row holds the LADSPA defaults.
cases=(
  "applyplugin  mono   mono48   100 0   300 0"
  "applyplugin  stereo stereo44 12  0.5 200 1"
  "sox-defaults mono   mono48   100 0   440 0"
  "sox          mono   mono44   12  0.5 200 1"
  "sox          stereo stereo48 6   0   300 0"
  "lv2apply    mono   mono44   12  0.5 200 1"
  "lv2apply    stereo stereo48 100 0   300 0"
)
for row in "${cases[@]}"; do
  read -r h layout fixture limit threshold hold int8 <<<"$row"
  in=$TMP/$fixture.wav
  out=$TMP/out.wav
  rm -f "$out"
  case $h in
    applyplugin)
      host applyplugin "$in" "$out" "$LADSPA_PLUGIN" "quelnix_$layout" "$limit" "$threshold" "$hold" "$int8" \
        >"$TMP/host.log" 2>&1
      rc=$?
      steps=1 ;;
    sox | sox-defaults)
      values=()
      [ "$h" = sox ] && values=("$limit" "$threshold" "$hold" 0 0 "$int8")
      LADSPA_PATH=$(dirname "$LADSPA_PLUGIN") host sox -q "$in" -e floating-point -b 32 "$out" \
        ladspa quelnix "quelnix_$layout" "${values[@]}" >"$TMP/host.log" 2>&1
      rc=$?
      steps=1 ;;
    lv2apply)
      sox -q "$in" -e floating-point -b 32 "$TMP/in_float.wav"
      in=$TMP/in_float.wav
      host lv2apply -i "$in" -o "$out" -c attenuation_limit "$limit" -c gate_threshold "$threshold" \
        -c gate_hold "$hold" -c int8_weights "$int8" "urn:quelnix:denoise:$layout" >"$TMP/host.log" 2>&1
      rc=$?
      steps=0 ;;
  esac
  [ "$rc" -eq 0 ] && [ -s "$out" ] || { fail "$row: the host failed: $(head -c 500 "$TMP/host.log")"; continue; }
  "$REFERENCE" run "$in" "$TMP/reference.wav" "$limit" "$threshold" "$hold" "$int8" >/dev/null || { fail "$row: no reference"; continue; }
  "$REFERENCE" compare "$TMP/reference.wav" "$out" "$steps" >"$TMP/compare" || fail "$row: $(cat "$TMP/compare")"
  # Denoised: the noise before the speech falls by 20 dB, or by the
  # attenuation limit when that is lower.
  drop=$(awk -v a="$(noise_rms "$in")" -v b="$(noise_rms "$out")" 'BEGIN { printf "%.1f", 20 * log(a / (b + 1e-9)) / log(10) }')
  awk -v d="$drop" -v l="$limit" 'BEGIN { exit !(d >= (l < 20 ? l - 0.5 : 20)) }' || fail "$row: the noise fell by only $drop dB"
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "analyseplugin, lv2info, applyplugin, sox and lv2apply agree with the stream API"
