#!/usr/bin/env bash
# The Python package where users meet it:
#  1. installed by cmake --install next to the library: it imports without
#     QUELNIX_LIBRARY or a loader path, loads the prefix's library, and the
#     test suite passes against it;
#  2. installed by pip (--no-build-isolation, offline) into a venv that sees
#     the system's numpy: it imports and finds the library on the loader path.
#   python/tests/install_test.sh BUILD_DIR CMAKE PYTHON
set -euo pipefail
BUILD=${1:?usage: install_test.sh BUILD_DIR CMAKE PYTHON}
CMAKE=${2:?usage: install_test.sh BUILD_DIR CMAKE PYTHON}
PYTHON=${3:?usage: install_test.sh BUILD_DIR CMAKE PYTHON}
SRC=$(cd "$(dirname "$0")/../.." && pwd)

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
PREFIX=$TMP/prefix
unset QUELNIX_LIBRARY LD_LIBRARY_PATH PYTHONPATH
export PYTHONDONTWRITEBYTECODE=1

"$CMAKE" --install "$BUILD" --prefix "$PREFIX" >"$TMP/install.log"
init=$(find "$PREFIX" -path '*/quelnix/__init__.py' | head -1)
[ -n "$init" ] || { echo "the Python package was not installed"; cat "$TMP/install.log"; exit 1; }
site=$(dirname "$(dirname "$init")")
libdir=$(find "$PREFIX" -name 'libtalvoren-quelnix.so.0' -printf '%h\n' | head -1)

# 1. From the prefix alone.
loaded=$(PYTHONPATH=$site "$PYTHON" -c '
import quelnix, quelnix._library as l
print(quelnix.__file__)
print(l.lib._name)')
pkg_file=$(sed -n 1p <<<"$loaded")
lib_file=$(sed -n 2p <<<"$loaded")
[[ $pkg_file == "$site"/* ]] || { echo "imported $pkg_file, not the installed package"; exit 1; }
if ! ldconfig -p | grep -q 'libtalvoren-quelnix\.so\.0 '; then
  [ "$(realpath "$lib_file")" = "$(realpath "$libdir/libtalvoren-quelnix.so.0")" ] ||
    { echo "loaded $lib_file, not the prefix's library"; exit 1; }
fi
(cd "$TMP" && PYTHONPATH=$site "$PYTHON" -m pytest -q -p no:cacheprovider "$SRC/python/tests") ||
  { echo "the test suite failed against the installed package"; exit 1; }

# The batch command of the prefix, on a file of its own.
mkdir "$TMP/corpus"
sox -q -n -r 16000 -c 1 -b 16 "$TMP/corpus/tone.wav" synth 0.5 sine 300
"$PREFIX/bin/quelnix-batch" -q "$TMP/corpus" "$TMP/batch-prefix" ||
  { echo "the installed quelnix-batch failed"; exit 1; }
[ -s "$TMP/batch-prefix/tone.wav" ] || { echo "the installed quelnix-batch wrote no output"; exit 1; }

# 2. pip into a venv, from a copy so the source tree stays clean.
"$PYTHON" -m venv --system-site-packages "$TMP/venv"
mkdir "$TMP/src"
cp -r "$SRC/python/quelnix" "$SRC/python/pyproject.toml" "$SRC/python/README.md" "$TMP/src/"
rm -rf "$TMP/src/quelnix/__pycache__"
"$TMP/venv/bin/python" -m pip install -q --no-build-isolation --no-index "$TMP/src" >"$TMP/pip.log" 2>&1 ||
  { cat "$TMP/pip.log"; echo "pip install failed"; exit 1; }
out=$(cd "$TMP" && LD_LIBRARY_PATH=$libdir "$TMP/venv/bin/python" -c '
import numpy as np, quelnix
print(quelnix.__file__)
print(quelnix.denoise(np.zeros((4800, 2), np.int16), 16000).shape)')
[[ $(sed -n 1p <<<"$out") == "$TMP/venv/"* ]] || { echo "venv imported $(sed -n 1p <<<"$out")"; exit 1; }
[ "$(sed -n 2p <<<"$out")" = "(4800, 2)" ] || { echo "venv denoise gave $out"; exit 1; }
[ -e "$(dirname "$(sed -n 1p <<<"$out")")/py.typed" ] || { echo "py.typed not installed by pip"; exit 1; }
LD_LIBRARY_PATH=$libdir "$TMP/venv/bin/quelnix-batch" -q "$TMP/corpus" "$TMP/batch-venv" ||
  { echo "pip's quelnix-batch failed"; exit 1; }
cmp "$TMP/batch-prefix/tone.wav" "$TMP/batch-venv/tone.wav" ||
  { echo "pip's quelnix-batch wrote other bytes"; exit 1; }

echo "Python package and quelnix-batch work from the installed prefix and from pip in a venv"
