#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a client would:
# a C program built with pkg-config, and a CMake project with
# find_package(quelnix), each creating a state and processing a frame, and
# a stream at 44.1 kHz; and the LADSPA and LV2 plugins as their hosts find
# and run them.
#   tests/install_test.sh BUILD_DIR CMAKE [EXTRA_CFLAGS]
set -euo pipefail
BUILD=${1:?usage: install_test.sh BUILD_DIR CMAKE [EXTRA_CFLAGS]}
CMAKE=${2:?usage: install_test.sh BUILD_DIR CMAKE [EXTRA_CFLAGS]}
EXTRA=${3:-}

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
PREFIX=$TMP/prefix

"$CMAKE" --install "$BUILD" --prefix "$PREFIX" >"$TMP/install.log"

# The usual places.
libdir=$(find "$PREFIX" -name 'libtalvoren-quelnix.so' -printf '%h\n' | head -1)
[ -n "$libdir" ] || { echo "no libtalvoren-quelnix.so installed"; cat "$TMP/install.log"; exit 1; }
[ -L "$libdir/libtalvoren-quelnix.so" ] || { echo "libtalvoren-quelnix.so is not a symlink"; exit 1; }
soname=$(objdump -p "$libdir/libtalvoren-quelnix.so" | awk '/SONAME/ {print $2}')
[ -e "$libdir/$soname" ] || { echo "SONAME link $soname missing"; exit 1; }
# The interface only grows: the SONAME stays that of the first release.
[ "$soname" = libtalvoren-quelnix.so.0 ] || { echo "SONAME changed to $soname"; exit 1; }
for f in include/quelnix.h bin/quelnix-denoise bin/quelnix-model share/doc/quelnix/LICENSE; do
  [ -e "$PREFIX/$f" ] || { echo "$f not installed"; exit 1; }
done
[ -e "$libdir/pkgconfig/quelnix.pc" ] || { echo "quelnix.pc not installed"; exit 1; }
[ -e "$libdir/cmake/quelnix/quelnixConfig.cmake" ] || { echo "CMake package not installed"; exit 1; }
"$PREFIX/bin/quelnix-denoise" --version >/dev/null
# The installed model tool runs on its own and writes the model it was built with.
"$PREFIX/bin/quelnix-model" dump "$TMP/builtin.qxm" && "$PREFIX/bin/quelnix-model" check "$TMP/builtin.qxm" >/dev/null ||
  { echo "installed quelnix-model does not work"; exit 1; }

# Manual pages, made from each tool's --help: they open in man(1), carry the
# options the tool has today and name the release.
if [ "${QUELNIX_MAN_PAGES:-ON}" = ON ]; then
  for tool in quelnix-denoise quelnix-model; do
    page=$PREFIX/share/man/man1/$tool.1
    [ -s "$page" ] || { echo "manual page $tool.1 not installed"; exit 1; }
    text=$(MANWIDTH=200 man -l "$page" 2>/dev/null) || { echo "man cannot read $tool.1"; exit 1; }
    grep -q "^NAME" <<<"$text" && grep -q "$tool" <<<"$text" || { echo "$tool.1 has no NAME section"; exit 1; }
    grep -qF -- "--help" <<<"$text" || { echo "$tool.1 lacks the options of --help"; exit 1; }
    grep -qF "$("$PREFIX/bin/$tool" --version | head -1)" <<<"$text" || { echo "$tool.1 names another version"; exit 1; }
    for section in EXAMPLES "SEE ALSO"; do
      grep -q "^$section" <<<"$text" || { echo "$tool.1 has no $section section"; exit 1; }
    done
    grep -qF "quelnix-mic.conf" <<<"$text" && grep -qF "lib/ladspa/quelnix.so" <<<"$text" ||
      { echo "$tool.1 does not name the plugins and the PipeWire configuration"; exit 1; }
  done
  MANWIDTH=200 man -l "$PREFIX/share/man/man1/quelnix-denoise.1" | grep -qF -- "--attenuation-limit" ||
    { echo "quelnix-denoise.1 lacks --attenuation-limit"; exit 1; }
fi

cat >"$TMP/client.c" <<'EOF'
#include <quelnix.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    int major = -1, minor = -1, patch = -1;
    const char *version = quelnix_version(&major, &minor, &patch);
    if (strcmp(version, QUELNIX_VERSION_STRING) != 0 || major != QUELNIX_VERSION_MAJOR ||
        minor != QUELNIX_VERSION_MINOR || patch != QUELNIX_VERSION_PATCH)
        return 5;
    if (quelnix_version(NULL, NULL, NULL) != version) return 5;
    float in[480], out[480];
    for (int i = 0; i < 480; i++) in[i] = (float)((i * 7919) % 2001 - 1000);
    if (quelnix_get_frame_size() != 480) return 1;
    DenoiserState *st = quelnix_create(NULL);
    if (st == NULL) return 2;
    float vad = 0;
    for (int k = 0; k < 3; k++) vad = quelnix_process_frame(st, out, in);
    quelnix_destroy(st);
    if (!(vad >= 0.0f && vad <= 1.0f)) return 3;
    /* A stereo stream at 44.1 kHz: the resamplers come with the library. */
    QuelnixStream *s = quelnix_stream_create(44100, 2, NULL);
    if (s == NULL) return 6;
    float block[2 * 300];
    for (int i = 0; i < 600; i++) block[i] = in[i % 480] / 32768.0f;
    for (int k = 0; k < 20; k++)
        if (quelnix_stream_process(s, block, block, 300) != 0) return 6;
    if (quelnix_stream_latency(s) <= 1323) return 6;
    quelnix_stream_destroy(s);
    if (quelnix_get_error()[0] != '\0') return 4;
    printf("ok %s\n", version);
    return 0;
}
EOF

# pkg-config, run against the installed library only.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Werror $EXTRA "$TMP/client.c" -o "$TMP/client" $(pkg-config --cflags --libs quelnix)
LD_LIBRARY_PATH="$libdir" "$TMP/client" | grep -qx "ok [0-9.]*" || { echo "pkg-config client failed"; exit 1; }
# (ldd's whole output first: grep -q stopping early would fail the pipe.)
deps=$(LD_LIBRARY_PATH="$libdir" ldd "$TMP/client")
grep -q "$libdir/$soname" <<<"$deps" || { echo "client did not load the installed library"; exit 1; }

# CMake package.
mkdir -p "$TMP/proj"
cp "$TMP/client.c" "$TMP/proj/client.c"
cat >"$TMP/proj/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(client C)
find_package(quelnix 0.2 REQUIRED)
add_executable(client client.c)
target_compile_options(client PRIVATE $EXTRA)
target_link_options(client PRIVATE $EXTRA)
target_link_libraries(client PRIVATE quelnix::quelnix)
EOF
"$CMAKE" -S "$TMP/proj" -B "$TMP/proj/build" -DCMAKE_PREFIX_PATH="$PREFIX" >"$TMP/cmake.log" 2>&1 ||
  { cat "$TMP/cmake.log"; exit 1; }
"$CMAKE" --build "$TMP/proj/build" >"$TMP/build.log" 2>&1 || { cat "$TMP/build.log"; exit 1; }
"$TMP/proj/build/client" | grep -qx "ok [0-9.]*" || { echo "CMake client failed"; exit 1; }

# A staged installation (DESTDIR) is usable where it lies: the pkg-config
# file finds its prefix from its own place.
DESTDIR="$TMP/stage" "$CMAKE" --install "$BUILD" --prefix /opt/quelnix >/dev/null
staged_pc=$(find "$TMP/stage/opt/quelnix" -name quelnix.pc)
[ -n "$staged_pc" ] || { echo "no quelnix.pc in the staged tree"; exit 1; }
PKG_CONFIG_PATH=$(dirname "$staged_pc") pkg-config --cflags quelnix | grep -q -- "-I$TMP/stage/" ||
  { echo "staged quelnix.pc points outside the stage"; exit 1; }

# The plugins in the folders hosts search, each loading the installed
# library from its own place, in the prefix and in the staged tree alike.
if [ -e "$BUILD/plugins/ladspa/quelnix.so" ]; then
  host() { LD_PRELOAD=${QUELNIX_HOST_PRELOAD:-} ASAN_OPTIONS=detect_leaks=0 "$@"; }
  for root in "$PREFIX" "$TMP/stage/opt/quelnix"; do
    for plugin in lib/ladspa/quelnix.so lib/lv2/quelnix.lv2/quelnix.so; do
      [ -e "$root/$plugin" ] || { echo "$plugin not installed in $root"; exit 1; }
      loaded=$(env -u LD_LIBRARY_PATH ldd "$root/$plugin" | awk -v so="$soname" '$1 == so {print $3}')
      [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$root${libdir#"$PREFIX"}/$soname")" ] ||
        { echo "$root/$plugin does not load the library installed beside it (it loads '$loaded')"; exit 1; }
    done
    for ttl in manifest.ttl quelnix.ttl presets.ttl; do
      [ -s "$root/lib/lv2/quelnix.lv2/$ttl" ] || { echo "LV2 bundle lacks $ttl in $root"; exit 1; }
    done
  done
  # The PipeWire configuration names the plugin of the prefix it went to.
  for pair in "$PREFIX:$PREFIX" "$TMP/stage/opt/quelnix:/opt/quelnix"; do
    conf=${pair%%:*}/share/quelnix/pipewire/quelnix-mic.conf
    grep -q "^ *plugin = ${pair#*:}/lib/ladspa/quelnix.so$" "$conf" ||
      { echo "$conf does not name ${pair#*:}/lib/ladspa/quelnix.so"; exit 1; }
  done
  LADSPA_PATH=$PREFIX/lib/ladspa host analyseplugin quelnix >"$TMP/analyse" 2>&1 &&
    grep -q '"quelnix_stereo"' "$TMP/analyse" || { echo "analyseplugin: $(cat "$TMP/analyse")"; exit 1; }
  LV2_PATH=$PREFIX/lib/lv2 host lv2info urn:quelnix:denoise:stereo >"$TMP/info" 2>&1 ||
    { echo "lv2info: $(cat "$TMP/info")"; exit 1; }
  # And they run: a second of noise through each.
  sox -q -n -r 44100 -c 1 -b 16 "$TMP/noise.wav" synth 1 pinknoise vol 0.3
  LADSPA_PATH=$PREFIX/lib/ladspa host applyplugin "$TMP/noise.wav" "$TMP/ladspa.wav" quelnix quelnix_mono 100 0 300 0 \
    >"$TMP/apply" 2>&1 && [ -s "$TMP/ladspa.wav" ] || { echo "applyplugin with the installed plugin: $(cat "$TMP/apply")"; exit 1; }
  LV2_PATH=$PREFIX/lib/lv2 host lv2apply -i "$TMP/noise.wav" -o "$TMP/lv2.wav" urn:quelnix:denoise:mono \
    >"$TMP/apply" 2>&1 || { echo "lv2apply with the installed plugin: $(cat "$TMP/apply")"; exit 1; }
  echo "installed LADSPA and LV2 plugins load the installed library"
fi

echo "installed library works through pkg-config and CMake"
