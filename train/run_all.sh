#!/bin/sh
# One command from a fresh checkout to a trained model file and its report:
# packages, build, training data, features, the training stages, export
# and evaluation. Every step is skipped when its output exists, so an
# interrupted run continues where it stopped.
# Environment: QUELNIX_TRAIN_CACHE (default ~/.cache/quelnix-train), BUILD
# (default build/release), JOBS (default 6), TRAIN_FRAMES per feature process
# (default 1500000), STEPS1 to STEPS11 (where each training stage ends).
set -eu
cd "$(dirname "$0")/.."
CACHE=${QUELNIX_TRAIN_CACHE:-$HOME/.cache/quelnix-train}
BUILD=${BUILD:-build/release}
JOBS=${JOBS:-6}
FRAMES=${TRAIN_FRAMES:-1500000}
STEPS1=${STEPS1:-1950}
STEPS2=${STEPS2:-2431}
STEPS3=${STEPS3:-3000}
STEPS4=${STEPS4:-3150}
STEPS5=${STEPS5:-3300}
STEPS6=${STEPS6:-3750}
STEPS7=${STEPS7:-4800}
STEPS8=${STEPS8:-7000}
STEPS9=${STEPS9:-9200}
STEPS10=${STEPS10:-12100}
STEPS11=${STEPS11:-12600}
MK="$BUILD/quelnix-mkfeatures"

scripts/setup.sh --deps
missing=""
for p in python3-numpy python3-scipy python3-torch python3-matplotlib libopenblas0-pthread; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD"

/usr/bin/python3 train/prepare_data.py --cache "$CACHE" --jobs "$JOBS"

# features SET FIRST_SEED [MIXTURE OPTIONS]: COUNT training feature files of
# fresh mixtures.
features() {
  set_name=$1 first=$2
  shift 2
  mkdir -p "$CACHE/$set_name"
  i=0
  while [ "$i" -lt "$COUNT" ]; do
    seed=$((first + i))
    f="$CACHE/$set_name/train_$seed.f32"
    if [ ! -s "$f" ]; then
      "$MK" --speech "$CACHE/speech.tsv" --noise "$CACHE/noise.tsv" --split train \
          --frames "$FRAMES" --seed "$seed" "$@" --out "$f.tmp" && mv -f "$f.tmp" "$f" &
    fi
    i=$((i + 1))
  done
  wait
  for f in "$CACHE/$set_name"/train_*.f32; do [ -s "$f" ] || { echo "missing $f" >&2; exit 1; }; done
}
COUNT=$JOBS
features feat 1
features feat2 11
features feat3 21
# Clean targets only (recordings with audible background of their own left
# out), the second set with more speech-only stretches.
features feat6 51 --min-floor-gap 35
features feat7 61 --min-floor-gap 35 --speech-only 0.15
# Fresh clean-target sets, the second with more noise-only stretches.
features feat8 71 --min-floor-gap 35
features feat9 81 --min-floor-gap 35 --noise-only 0.15 --speech-only 0.1
features feat10 91 --min-floor-gap 35
features feat11 111 --min-floor-gap 35 --noise-only 0.15 --speech-only 0.1
# Half a set of each kind for a short last stage.
COUNT=3
features feat12 121 --min-floor-gap 35
features feat12 124 --min-floor-gap 35 --noise-only 0.15 --speech-only 0.1
[ -s "$CACHE/feat/val.f32" ] || "$MK" --speech "$CACHE/speech.tsv" --noise "$CACHE/noise.tsv" --split val \
    --frames 200000 --seed 101 --out "$CACHE/feat/val.f32"
[ -s "$CACHE/feat/evalset_noisy.wav" ] || "$MK" --speech "$CACHE/speech.tsv" --noise "$CACHE/noise.tsv" \
    --split val --frames 120000 --seed 303 --min-floor-gap 35 --out "$CACHE/feat/evalset.f32" --wav "$CACHE/feat/evalset"

# Each stage resumes from the checkpoint of the one before and runs to its
# step: fresh feature files, then averaged weights and a loss that weighs
# speech kept over noise removed, then the distortion at the gain stage's
# output, with a growing weight, and a falling learning rate; then clean
# targets only, with the learning rate raised again and falling at the end,
# three times, on fresh sets, and a short stage falling all the way.
train() {
  OPENBLAS_NUM_THREADS=$JOBS /usr/bin/python3 train/train.py --val "$CACHE/feat/val.f32" --out "$CACHE/run" \
      --batch 48 --seq 200 --eval-every 150 "$@"
}
mkdir -p "$CACHE/run"
train --steps "$STEPS1" --train "$CACHE"/feat/train_*.f32
train --steps "$STEPS2" --train "$CACHE"/feat2/train_*.f32
LATE="--train $CACHE/feat3/train_*.f32 $CACHE/feat2/train_*.f32 --ema 0.998 --under 2.5"
train --steps "$STEPS3" $LATE
train --steps "$STEPS4" $LATE --sdr 0.1
train --steps "$STEPS5" $LATE --sdr 0.3
train --steps "$STEPS6" $LATE --sdr 1.0
train --steps "$STEPS7" $LATE --sdr 1.0 --anneal $((STEPS7 - STEPS6))
CLEAN="--ema 0.998 --under 2.5 --sdr 1.0 --lr 6.6e-4"
train --steps "$STEPS8" --train "$CACHE"/feat6/train_*.f32 "$CACHE"/feat7/train_*.f32 $CLEAN --anneal 900
train --steps "$STEPS9" --train "$CACHE"/feat8/train_*.f32 "$CACHE"/feat9/train_*.f32 $CLEAN --anneal 800
train --steps "$STEPS10" --train "$CACHE"/feat10/train_*.f32 "$CACHE"/feat11/train_*.f32 $CLEAN --anneal 800
train --steps "$STEPS11" --train "$CACHE"/feat12/train_*.f32 $CLEAN --anneal $((STEPS11 - STEPS10))
/usr/bin/python3 train/export.py "$CACHE/run/last.pt" "$CACHE/run/quelnix.qxm"
/usr/bin/python3 train/evaluate.py --lib "$BUILD/libtalvoren-quelnix.so" --noisy "$CACHE/feat/evalset_noisy.wav" \
    --clean "$CACHE/feat/evalset_clean.wav" --model builtin "$CACHE/run/quelnix.qxm" "$CACHE/feat/evalset_oracle.wav" \
    --report "$CACHE/run/report.md"
echo "model: $CACHE/run/quelnix.qxm (copy to models/quelnix.qxm, then run train/make_parity_fixture.py)"
