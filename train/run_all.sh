#!/bin/sh
# One command from a fresh checkout to a trained model file and its reports:
# packages, build, training data, noise audit, features, the training stages,
# export and evaluation (in-domain stream and held-out sources). Every step
# is skipped when its output exists, so an interrupted run continues where it
# stopped.
# Environment: QUELNIX_TRAIN_CACHE (default ~/.cache/quelnix-train), BUILD
# (default build/release), JOBS (default 6: parallel conversion and feature
# processes, BLAS threads), TRAIN_FRAMES per feature file (default 1500000).
set -eu
cd "$(dirname "$0")/.."
CACHE=${QUELNIX_TRAIN_CACHE:-$HOME/.cache/quelnix-train}
BUILD=${BUILD:-build/release}
JOBS=${JOBS:-6}
FRAMES=${TRAIN_FRAMES:-1500000}
MK="$BUILD/quelnix-mkfeatures"
PY=/usr/bin/python3

# Feature sets: name, first seed, number of files, manifest (all: every
# training source; the earlier stages were trained before the acted voices,
# the flite and festival voices and the augmented copies existed, and read
# the in-domain manifests, which hold the same training rows as then;
# voices: every training source, and of the noises only talkers and crowds),
# and mixture options.
FEATURE_SETS='
feat    1   6 early -
feat2   11  6 early -
feat3   21  6 early -
feat6   51  6 early --min-floor-gap 35
feat7   61  6 early --min-floor-gap 35 --speech-only 0.15
feat8   71  6 early --min-floor-gap 35
feat9   81  6 early --min-floor-gap 35 --noise-only 0.15 --speech-only 0.1
feat10  91  6 early --min-floor-gap 35
feat11  111 6 early --min-floor-gap 35 --noise-only 0.15 --speech-only 0.1
feat12  121 3 early --min-floor-gap 35
feat12b 124 3 early --min-floor-gap 35 --noise-only 0.15 --speech-only 0.1
feat13a 201 5 all   --min-floor-gap 35 --speech-only 0.2 --noise-only 0.08 --lowpass 0.3 --loud 0.15
feat13b 206 5 all   --min-floor-gap 35 --speech-only 0.2 --noise-only 0.08 --lowpass 0.3 --loud 0.15
feat14  211 5 all   --min-floor-gap 35 --speech-only 0.1 --noise-only 0.15 --lowpass 0.3 --loud 0.15
feat13c 201 2 all   --min-floor-gap 35 --speech-only 0.2 --noise-only 0.08 --lowpass 0.3 --loud 0.15
feat15  221 2 all   --min-floor-gap 35 --speech-only 0.15 --noise-only 0.2 --lowpass 0.3 --loud 0.15
feat17  241 5 all   --min-floor-gap 35 --speech-only 0.2 --noise-only 0.1 --lowpass 0.3 --loud 0.15 --cut 0.4 --high-snr 0.25
feat18  251 5 all   --min-floor-gap 35 --speech-only 0.2 --noise-only 0.1 --lowpass 0.3 --loud 0.15 --cut 0.6 --high-snr 0.5
feat19  261 3 all   --min-floor-gap 35 --speech-only 0.2 --noise-only 0.1 --lowpass 0.3 --loud 0.15 --cut 0.6 --high-snr 0.5 --dither 1
feat20  271 2 voices --min-floor-gap 35 --speech-only 0.2 --noise-only 0.1 --lowpass 0.3 --loud 0.15 --cut 0.6 --high-snr 0.5 --dither 1
feat22  301 6 chains --min-floor-gap 35 --speech-only 0.2 --noise-only 0.1 --lowpass 0.3 --loud 0.15 --cut 0.6 --high-snr 0.5 --dither 1
'

# Training stages: run directory, step the stage ends at, feature sets (or
# single files of a set, SET/train_SEED),
# validation set, options. Each stage resumes the checkpoint of the one before in the same
# run directory (the learning rate follows the step); "init" starts a new run
# from the model file exported at the end of the stage before, "init=RUN"
# from the one of an earlier run.
STAGES='
run   1950  feat                 feat   -
run   2431  feat2                feat   -
run   3000  feat3,feat2          feat   --ema 0.998 --under 2.5
run   3150  feat3,feat2          feat   --ema 0.998 --under 2.5 --sdr 0.1
run   3300  feat3,feat2          feat   --ema 0.998 --under 2.5 --sdr 0.3
run   3750  feat3,feat2          feat   --ema 0.998 --under 2.5 --sdr 1.0
run   4800  feat3,feat2          feat   --ema 0.998 --under 2.5 --sdr 1.0 --anneal 1050
run   7000  feat6,feat7          feat   --ema 0.998 --under 2.5 --sdr 1.0 --lr 6.6e-4 --anneal 900
run   9200  feat8,feat9          feat   --ema 0.998 --under 2.5 --sdr 1.0 --lr 6.6e-4 --anneal 800
run   12100 feat10,feat11        feat   --ema 0.998 --under 2.5 --sdr 1.0 --lr 6.6e-4 --anneal 800
run   12600 feat12,feat12b       feat   --ema 0.998 --under 2.5 --sdr 1.0 --lr 6.6e-4 --anneal 500
run13 900   feat13a,feat13b      feat13 init --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4
run13 1865  feat13a,feat14       feat13 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --anneal 500
run18 1800  feat13c,feat15,feat17,feat18 feat13 init --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --anneal 600
run38 1200  feat13c,feat15,feat17,feat18 feat13 init=run18 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.1 --pause-guard 10 --pause-skip 20 --anneal 400
run39 1200  feat13c,feat15,feat17,feat18 feat13 init=run18 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.25 --pause-guard 10 --pause-skip 20 --anneal 400
run40 1200  feat13c,feat15,feat17,feat18 feat13 init=run18 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.25 --pause-guard 10 --pause-skip 20 --anneal 400 --seed 2
run42 1200  feat13c,feat15,feat17,feat18 feat13 init=run18 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.1 --pause-guard 10 --pause-skip 20 --anneal 400 --seed 2
run43 1200  feat13c,feat15,feat17,feat18 feat13 init=run18 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.25 --pause-guard 10 --pause-skip 20 --anneal 400 --seed 3
run46 1200  feat13c,feat15,feat17,feat18 feat13 init=run18 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.5 --pause-guard 10 --pause-skip 20 --anneal 400 --seed 2
'
# The stages after the stage-19 average, which they start from.
STAGES20='
run56 900   feat13c,feat15,feat17,feat18,feat19 feat13 init=stage19 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.25 --pause-guard 10 --pause-skip 20 --onset-under 4 --anneal 300 --seed 56
'
# The stages after the stage-20 average, which they start from.
STAGES21='
run61 900   feat13c,feat15,feat17,feat18,feat19 feat13 init=stage20 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.25 --pause-guard 10 --pause-skip 20 --onset-under 4 --anneal 300 --seed 61
run64 900   feat13c,feat15,feat17,feat18,feat19,feat20 feat13 init=stage20 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.25 --pause-guard 10 --pause-skip 20 --onset-under 4 --anneal 300 --seed 64
run65 900   feat13c,feat15,feat17,feat18,feat19 feat13 init=stage20 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.25 --pause-guard 10 --pause-skip 20 --onset-under 4 --tail-under 4 --anneal 300 --seed 65
'
# The runs after stage 21, from it: half of their files from the talkie
# voices and the signal-chain copies (feat22), half from the sets of stages
# 20 and 21.
STAGES22='
run70 1000  feat22/train_301,feat22/train_302,feat22/train_303,feat19/train_261,feat19/train_262,feat20/train_271 feat13 init=stage21 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.25 --pause-guard 10 --pause-skip 20 --onset-under 4 --anneal 350 --seed 70
run71 1000  feat22/train_304,feat22/train_305,feat22/train_306,feat19/train_263,feat20/train_272,feat19/train_261 feat13 init=stage21 --ema 0.998 --under 2.5 --sdr 1.0 --lr 3e-4 --pause 2 --onsets 0.4 --pause-energy 0.25 --pause-guard 10 --pause-skip 20 --onset-under 4 --tail-under 4 --anneal 350 --seed 71
'

scripts/setup.sh --deps
missing=""
for p in python3-numpy python3-scipy python3-torch python3-matplotlib libopenblas0-pthread unzip opus-tools lame \
    flite festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts festvox-ca-ona-hts festvox-italp16k \
    festvox-itapc16k festvox-suopuhe-lj festvox-suopuhe-mv; do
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

if [ ! -s "$CACHE/noise_audit.tsv" ]; then
  $PY train/prepare_data.py --cache "$CACHE" --jobs "$JOBS"
  # The audit listens with the built-in model of the build.
  $PY train/audit_noise.py --tool "$BUILD/quelnix-denoise" --noise "$CACHE/noise.tsv" --jobs "$JOBS"
fi
# The noises with their signal-chain copies, audited the same way.
[ -s "$CACHE/noise_chains_audit.tsv" ] ||
  $PY train/audit_noise.py --tool "$BUILD/quelnix-denoise" --noise "$CACHE/noise_chains.tsv" --jobs "$JOBS"

# The earlier stages' training rows: the speech sources of the in-domain
# manifests and the noises before the audit with the held-out noise back in
# training, as they were then.
manifest() {  # manifest KIND ROLE -> path
  if [ "$1" = early ]; then echo "$CACHE/${2}_indomain$([ "$2" = noise ] || echo _train).tsv"
  elif [ "$1" = voices ] && [ "$2" = noise ]; then echo "$CACHE/noise_voices.tsv"
  elif [ "$1" = chains ]; then echo "$CACHE/${2}_chains.tsv"
  else echo "$CACHE/$2.tsv"; fi
}
if [ ! -s "$CACHE/noise_voices.tsv" ]; then
  { head -n 1 "$CACHE/noise.tsv"
    awk -F'\t' '$3 == "train"' "$CACHE/noise.tsv" | grep -E '/taverns/|/tuxfootball/sound/crowd|cheeringloop'
  } > "$CACHE/noise_voices.tsv.tmp"
  mv -f "$CACHE/noise_voices.tsv.tmp" "$CACHE/noise_voices.tsv"
fi
if [ ! -s "$CACHE/speech_indomain_train.tsv" ]; then
  grep -E "/speech/(festvox-ru|tuxpaint-stamps-default|ktuberling-data|qabcs-data|gcin-voice|kajongg|espeak)/" \
      "$CACHE/speech.tsv" > "$CACHE/speech_indomain_train.tsv.tmp"
  mv -f "$CACHE/speech_indomain_train.tsv.tmp" "$CACHE/speech_indomain_train.tsv"
fi

# features NAME FIRST COUNT MANIFEST OPTIONS...: COUNT files of fresh mixtures.
features() {
  name=$1 first=$2 count=$3 kind=$4
  shift 4
  [ "$1" = - ] && shift
  mkdir -p "$CACHE/$name"
  i=0
  while [ "$i" -lt "$count" ]; do
    seed=$((first + i))
    f="$CACHE/$name/train_$seed.f32"
    if [ ! -s "$f" ]; then
      "$MK" --speech "$(manifest "$kind" speech)" --noise "$(manifest "$kind" noise)" --split train \
          --frames "$FRAMES" --seed "$seed" "$@" --out "$f.tmp" && mv -f "$f.tmp" "$f" &
    fi
    i=$((i + 1))
    [ $((i % JOBS)) -ne 0 ] || wait
  done
  wait
  for f in "$CACHE/$name"/train_*.f32; do [ -s "$f" ] || { echo "missing $f" >&2; exit 1; }; done
}
echo "$FEATURE_SETS" | while read -r name first count kind options; do
  [ -n "$name" ] || continue
  # shellcheck disable=SC2086
  features "$name" "$first" "$count" "$kind" $options
done
[ -s "$CACHE/feat/val.f32" ] || "$MK" --speech "$CACHE/speech_indomain.tsv" --noise "$CACHE/noise_indomain.tsv" \
    --split val --frames 200000 --seed 101 --out "$CACHE/feat/val.f32"
# The last stage's validation set: all sources, its mixture options.
mkdir -p "$CACHE/feat13"
[ -s "$CACHE/feat13/val.f32" ] || "$MK" --speech "$CACHE/speech.tsv" --noise "$CACHE/noise.tsv" --split val \
    --frames 200000 --seed 101 --min-floor-gap 35 --speech-only 0.2 --noise-only 0.08 --lowpass 0.3 --loud 0.15 \
    --out "$CACHE/feat13/val.f32"
# The in-domain evaluation stream.
[ -s "$CACHE/indomain/evalset_noisy.wav" ] || { mkdir -p "$CACHE/indomain" &&
  "$MK" --speech "$CACHE/speech_indomain.tsv" --noise "$CACHE/noise_indomain.tsv" --split val --frames 120000 \
      --seed 303 --min-floor-gap 35 --out "$CACHE/indomain/evalset.f32" --wav "$CACHE/indomain/evalset"; }

# Each stage runs to its step; a stage already past is skipped by train.py.
stages() {  # stages LIST
prev=""
echo "$1" | while read -r run steps sets val options; do
  [ -n "$run" ] || continue
  files=""
  for s in $(echo "$sets" | tr ',' ' '); do
    case "$s" in
      */*) files="$files $CACHE/$s.f32";;  # one file of a set: SET/train_SEED
      *) files="$files $CACHE/$s/train_*.f32";;
    esac
  done
  init=""
  from=""
  case "$options" in
    init=*) from=${options%% *}
            from=${from#init=}
            options=${options#* };;
    init*) from=$prev
           options=${options#init};;
    -) options="";;
  esac
  if [ -n "$from" ] && [ ! -s "$CACHE/$run/last.pt" ]; then
    [ -s "$CACHE/$from/quelnix.qxm" ] || $PY train/export.py "$CACHE/$from/last.pt" "$CACHE/$from/quelnix.qxm"
    init="--init $CACHE/$from/quelnix.qxm"
  fi
  mkdir -p "$CACHE/$run"
  # shellcheck disable=SC2086
  OPENBLAS_NUM_THREADS=$JOBS $PY train/train.py --val "$CACHE/$val/val.f32" --out "$CACHE/$run" --batch 48 --seq 200 \
      --eval-every 150 --steps "$steps" --train $files $init $options
  prev=$run
done
}
stages "$STAGES"
# Stage 19 is the average of stage 14 (weight 2) and six runs from it,
# run46 at weight 2; stage 20 is stage 19 at weight 2 averaged with one run
# from it, and the committed model (stage 21) stage 20 at weight 2 averaged
# with three runs from it. It is measured beside the stage-11, stage-14,
# stage-19 and stage-20 models (run/quelnix.qxm, run18/quelnix.qxm,
# stage19/quelnix.qxm, stage20/quelnix.qxm) that it followed
# (train/report.md).
S19=$CACHE/stage19
S20=$CACHE/stage20
LAST=$CACHE/stage21
PREV=$CACHE/run18
mkdir -p "$S19" "$S20" "$LAST"
$PY train/export.py "$PREV/last.pt" "$PREV/quelnix.qxm"
$PY train/export.py "$PREV/last.pt:2" "$CACHE"/run3[89]/last.pt "$CACHE"/run4[023]/last.pt \
    "$CACHE/run46/last.pt:2" "$S19/quelnix.qxm"
stages "$STAGES20"
$PY train/export.py "$S19/quelnix.qxm:2" "$CACHE/run56/last.pt" "$S20/quelnix.qxm"
stages "$STAGES21"
$PY train/export.py "$S20/quelnix.qxm:2" "$CACHE/run64/last.pt" "$CACHE/run61/last.pt" "$CACHE/run65/last.pt" \
    "$LAST/quelnix.qxm"
# The stage-22 candidate: the two runs from stage 21 averaged (not built in;
# train/report.md, "Stage 22").
stages "$STAGES22"
S22=$CACHE/stage22
mkdir -p "$S22"
$PY train/export.py "$CACHE/run70/last.pt" "$CACHE/run71/last.pt" "$S22/quelnix.qxm"
$PY train/evaluate.py --lib "$BUILD/libtalvoren-quelnix.so" --noisy "$CACHE/indomain/evalset_noisy.wav" \
    --clean "$CACHE/indomain/evalset_clean.wav" --model "$CACHE/run/quelnix.qxm" "$PREV/quelnix.qxm" \
    "$S19/quelnix.qxm" "$S20/quelnix.qxm" "$LAST/quelnix.qxm" "$S22/quelnix.qxm" \
    "$CACHE/indomain/evalset_oracle.wav" --report "$LAST/report.md"
$PY train/heldout.py --lib "$BUILD/libtalvoren-quelnix.so" --mk "$MK" --cache "$CACHE" \
    --model "$LAST/quelnix.qxm" "$S22/quelnix.qxm" --label current candidate --int8 --out "$LAST/heldout" \
    --pictures "$LAST/heldout/pictures"
echo "models: $LAST/quelnix.qxm (stage 21, the committed one), $S22/quelnix.qxm (the stage-22 candidate)," \
    "$S20/quelnix.qxm (stage 20), $S19/quelnix.qxm (stage 19), $PREV/quelnix.qxm (stage 14)," \
    "$CACHE/run/quelnix.qxm (stage 11)"
