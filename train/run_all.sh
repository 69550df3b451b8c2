#!/bin/sh
# One command from a built tree to a trained model file and its report.
# Environment: QUELNIX_TRAIN_CACHE (default ~/.cache/quelnix-train), BUILD
# (default build), TRAIN_HOURS (default 1.35), JOBS (default 6),
# TRAIN_FRAMES per process (default 1500000).
set -eu
cd "$(dirname "$0")/.."
CACHE=${QUELNIX_TRAIN_CACHE:-$HOME/.cache/quelnix-train}
BUILD=${BUILD:-build}
JOBS=${JOBS:-6}
HOURS=${TRAIN_HOURS:-1.35}
FRAMES=${TRAIN_FRAMES:-1500000}
MK="$BUILD/quelnix-mkfeatures"
mkdir -p "$CACHE/feat" "$CACHE/run"

/usr/bin/python3 train/prepare_data.py --cache "$CACHE" --jobs "$JOBS"

i=1
while [ "$i" -le "$JOBS" ]; do
  f="$CACHE/feat/train_$i.f32"
  [ -s "$f" ] || "$MK" --speech "$CACHE/speech.tsv" --noise "$CACHE/noise.tsv" --split train \
      --frames "$FRAMES" --seed "$i" --out "$f.tmp" && mv -f "$f.tmp" "$f" 2>/dev/null || true &
  i=$((i + 1))
done
wait
[ -s "$CACHE/feat/val.f32" ] || "$MK" --speech "$CACHE/speech.tsv" --noise "$CACHE/noise.tsv" --split val \
    --frames 200000 --seed 101 --out "$CACHE/feat/val.f32"
[ -s "$CACHE/feat/eval_noisy.wav" ] || "$MK" --speech "$CACHE/speech.tsv" --noise "$CACHE/noise.tsv" \
    --split val --frames 36000 --seed 202 --out "$CACHE/feat/evalstream.f32" --wav "$CACHE/feat/eval"

OPENBLAS_NUM_THREADS=$JOBS /usr/bin/python3 train/train.py --train "$CACHE"/feat/train_*.f32 \
    --val "$CACHE/feat/val.f32" --out "$CACHE/run" --batch 48 --seq 200 --eval-every 150 --hours "$HOURS"
/usr/bin/python3 train/export.py "$CACHE/run/best.pt" "$CACHE/run/quelnix.qxm"
/usr/bin/python3 train/evaluate.py --lib "$BUILD/libtalvoren-quelnix.so" --noisy "$CACHE/feat/eval_noisy.wav" \
    --clean "$CACHE/feat/eval_clean.wav" --model builtin "$CACHE/run/quelnix.qxm" --report "$CACHE/run/report.md"
echo "model: $CACHE/run/quelnix.qxm (copy to models/quelnix.qxm, then run train/make_parity_fixture.py)"
