#!/usr/bin/env bash
# One command for a new machine: installs what the build needs (Debian
# packages, only those missing), builds the library and the tools, makes a
# noisy speech sample and denoises it.
#   scripts/setup.sh                    everything, tests and benchmarks included
#   scripts/setup.sh --no-tests         only what building and running need; no tests
#   scripts/setup.sh --deps             only the packages (both sets)
#   scripts/setup.sh --deps --no-tests  only the packages for building and running
set -euo pipefail
cd "$(dirname "$0")/.."

# Two sets: add what building or running needs to BUILD_PACKAGES, and what
# only the tests need to TEST_PACKAGES.
# Building the library, the tools and their manual pages, and making the sample.
BUILD_PACKAGES=(cmake g++ ninja-build pkg-config libsndfile1-dev libzita-resampler-dev libsamplerate0-dev
                help2man espeak-ng sox ladspa-sdk lv2-dev)
# The tests, benchmarks, fuzzing and format check (scripts/test.sh).
TEST_PACKAGES=(libgtest-dev libbenchmark-dev clang libclang-rt-14-dev clang-format man-db python3)
# The Python package runs on numpy; its tests need pytest, and its pip install
# test setuptools, wheel, pip and venv; the test of the training data
# preparation needs scipy.
BUILD_PACKAGES+=(python3-numpy)
TEST_PACKAGES+=(python3-pytest python3-setuptools python3-wheel python3-pip python3-venv python3-scipy)
# The batch tool shows its progress with tqdm and runs on Dask clusters through
# distributed (both optional at run time); its tests start a local cluster.
BUILD_PACKAGES+=(python3-tqdm)
TEST_PACKAGES+=(python3-dask python3-distributed)
# The plugins in their hosts: LADSPA and LV2 hosts, the TTL validator, and a
# private PipeWire with WirePlumber on its own session bus.
TEST_PACKAGES+=(lilv-utils sordi pipewire pipewire-bin wireplumber dbus-daemon)
# The GStreamer element; its tests run it in gst-launch-1.0, gst-inspect-1.0
# and a python3-gi application, on the base and good plugins' elements.
BUILD_PACKAGES+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev)
TEST_PACKAGES+=(gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good python3-gi
                gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0)
# The README's picture (scripts/spectrogram.py, run by the README test).
TEST_PACKAGES+=(python3-matplotlib python3-pil)
# The WebAssembly package (web/build.sh): emscripten with binaryen, Node,
# and dpkg-dev and patch to unpack the resampler's Debian sources; its tests
# run under Node and in headless Chromium. npm (for npm pack) comes with
# some Node builds and is a package of its own in Debian.
TEST_PACKAGES+=(emscripten binaryen nodejs dpkg-dev patch chromium)
command -v npm >/dev/null || TEST_PACKAGES+=(npm)

deps_only=0 with_tests=1
for arg in "$@"; do
  case "$arg" in
    --deps) deps_only=1 ;;
    --no-tests) with_tests=0 ;;
    *) echo "usage: scripts/setup.sh [--deps] [--no-tests]" >&2; exit 2 ;;
  esac
done
PACKAGES=("${BUILD_PACKAGES[@]}")
[ $with_tests -eq 0 ] || PACKAGES+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Another install may hold the package lock for a while; wait for it.
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi
[ $deps_only -eq 1 ] && exit 0

tests=$([ $with_tests -eq 1 ] && echo ON || echo OFF)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELNIX_TESTS=$tests -DQUELNIX_BENCHMARKS=$tests
cmake --build build/release

# A noisy speech sample, denoised with the tool just built.
scripts/make_sample.sh build/sample
build/release/quelnix-denoise build/sample/noisy.wav build/sample/denoised.wav
echo
echo "Denoised sample: $(pwd)/build/sample/denoised.wav (input: $(pwd)/build/sample/noisy.wav)"
