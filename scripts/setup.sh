#!/usr/bin/env bash
# One command for a new machine: installs what the build needs (Debian
# packages, only those missing), builds the library and the tools, makes a
# noisy speech sample and denoises it.
#   scripts/setup.sh           everything
#   scripts/setup.sh --deps    only the packages
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(cmake g++ ninja-build pkg-config libgtest-dev libbenchmark-dev libsndfile1-dev
          clang libclang-rt-14-dev espeak-ng sox python3-numpy)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "${1:-}" = "--deps" ] && exit 0

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release

# A noisy speech sample, denoised with the tool just built.
scripts/make_sample.sh build/sample
build/release/quelnix-denoise build/sample/noisy.wav build/sample/denoised.wav
echo
echo "Denoised sample: $(pwd)/build/sample/denoised.wav (input: $(pwd)/build/sample/noisy.wav)"
