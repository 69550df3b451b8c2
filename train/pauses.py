#!/usr/bin/python3
"""What the pause residual and the voice activity of held-out streams are made of.

Usage: train/pauses.py --lib build/libtalvoren-quelnix.so --dir HELDOUT_DIR --model M.qxm
                       [--stream mix_megaglest-data_1 ...] [--top 5] [--picture P.png]

For each mixture stream train/heldout.py wrote into HELDOUT_DIR (NAME_noisy.wav,
NAME_clean.wav; all of them when --stream is absent), with pauses and
voice-activity labels as train/evaluate.py takes them:
- the pause residual, the share of the pauses' output energy in the TOP 4 s
  chunks that pass the most, and the residual without those chunks;
- the residual by the distance of the pause frames from the nearest frame
  that is not a pause (the word ends against the long gaps);
- the share of the pauses' output in the 150 ms after a noise onset (the
  noise 10 dB above its last 100 ms), the share near sound outside those,
  and the residual were nothing passed there;
- the voice activity's true-positive and true-negative rates on the noisy
  stream and on its clean speech alone, and the true-positive rate on the
  clean speech by the level of the voiced frames under the loudest.
--picture draws clean speech, input and output of the first stream's three
worst chunks (PNG, needs python3-matplotlib).
"""

import argparse
import ctypes
import glob
import os

import numpy as np
import scipy.ndimage
from evaluate import CHUNK, FRAME, aligned, frame_energy, pause_frames, read, run_model, vad_labels

# (label, lower bound, upper bound or None)
DISTANCES = [('1', 1, 2), ('2-3', 2, 4), ('4-7', 4, 8), ('8-15', 8, 16), ('16+', 16, None)]
# A noise onset: a frame whose noise energy lies ONSET_RISE dB above its mean
# over the ONSET_HISTORY frames before; counted as after an onset: it and the
# frames that follow it, ONSET_FRAMES in all.
ONSET_RISE, ONSET_HISTORY, ONSET_FRAMES = 10.0, 10, 15
NEAR = 10  # frames "near sound": 100 ms
LEVELS = [('-30 to -20', -30, -20), ('-20 to -10', -20, -10), ('-10 to 0', -10, None)]


def db(a, b):
    return 10 * np.log10(a / max(b, 1e-20))


def noise_onsets(fn):
    """The frames after a noise onset (see ONSET_RISE) among the noise energies
    fn, one per frame."""
    level = 10 * np.log10(fn + 1e-3)
    k = ONSET_HISTORY
    before = np.convolve(level, np.ones(k) / k)[:len(level)]  # mean of frames m-k+1..m
    rise = np.zeros(len(level), bool)
    rise[k:] = level[k:] - before[k - 1:-1] > ONSET_RISE
    return scipy.ndimage.maximum_filter1d(rise.astype(np.uint8), ONSET_FRAMES, origin=(ONSET_FRAMES - 1) // 2,
                                          mode='constant').astype(bool)


def rates(vad, lab):
    p, lab = vad[1:], lab[:-1]
    return np.mean(p[lab == 1] > 0.5), np.mean(p[lab == 0] <= 0.5)


def draw(path, chunks, clean, noisy, out):
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(len(chunks), 3, figsize=(9, 1.8 * len(chunks)), sharey=True, squeeze=False)
    for row, k in zip(axes, chunks):
        a = k * CHUNK
        for ax, (sig, title) in zip(row, [(clean, 'clean speech'), (noisy, 'input'), (out, 'output')]):
            ax.specgram(sig[a:a + CHUNK] / 32768.0 + 1e-9, NFFT=960, Fs=48000, noverlap=480, xextent=(
                a / 48000, (a + CHUNK) / 48000), vmin=-150, vmax=-20, cmap='magma')
            ax.set_ylim(0, 8000)
            ax.set_title('%s, %d-%d s' % (title, a // 48000, (a + CHUNK) // 48000), fontsize=6)
        row[0].set_ylabel('Hz')
    fig.tight_layout()
    fig.savefig(path, dpi=55)
    print('wrote', path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--lib', required=True)
    ap.add_argument('--dir', required=True)
    ap.add_argument('--model', required=True)
    ap.add_argument('--stream', nargs='*')
    ap.add_argument('--top', type=int, default=5)
    ap.add_argument('--picture')
    args = ap.parse_args()
    lib = ctypes.CDLL(os.path.abspath(args.lib))
    names = args.stream or sorted(os.path.basename(p)[:-len('_noisy.wav')]
                                  for p in glob.glob(os.path.join(args.dir, '*_noisy.wav')))
    for i, name in enumerate(names):
        noisy, clean = (read(os.path.join(args.dir, name + s)) for s in ('_noisy.wav', '_clean.wav'))
        n = min(len(noisy), len(clean))
        noisy, clean = noisy[:n], clean[:n]
        out, vad = run_model(lib, args.model, noisy)
        c, x, y = aligned(noisy, clean, out)
        fc, fx, fy, pause = pause_frames(c, x, y)
        chunk = np.arange(len(fc)) // (CHUNK // FRAME)
        per = sorted(((fy[pause & (chunk == k)].sum(), fx[pause & (chunk == k)].sum(), k)
                      for k in np.unique(chunk[pause])), reverse=True)
        top_y, top_x = sum(r[0] for r in per[:args.top]), sum(r[1] for r in per[:args.top])
        print('%s: pause residual %.1f dB; %d chunks with pauses, the worst %d hold %.0f %% of their output '
              '(%s); without them %.1f dB' % (
                  name, db(fy[pause].sum(), fx[pause].sum()), len(per), args.top,
                  100 * top_y / fy[pause].sum(),
                  ', '.join('%d s: %.1f dB' % (k * CHUNK // 48000, db(a, b)) for a, b, k in per[:args.top]),
                  db(fy[pause].sum() - top_y, fx[pause].sum() - top_x)))
        # Frames from the nearest frame of speech (not a pause, input not silent).
        dist = scipy.ndimage.distance_transform_edt(pause | (fx <= 1.0))
        parts = []
        for label, lo, hi in DISTANCES:
            sel = pause & (dist >= lo) & (dist < (hi or np.inf))
            if sel.any():
                parts.append('%s frames: %.1f dB (%.0f %% of the output)' % (
                    label, db(fy[sel].sum(), fx[sel].sum()), 100 * fy[sel].sum() / fy[pause].sum()))
        print('   by distance from sound:', '; '.join(parts))
        onset = noise_onsets(frame_energy(x - c))
        near = pause & ~onset & (dist <= NEAR)
        rest = pause & ~onset & ~near
        out_y = fy[pause].sum()
        print('   after noise onsets: %.0f %% of the pause frames, %.0f %% of the output; within %d frames of sound '
              '%.0f %%, elsewhere %.0f %%; with nothing passed after onsets %.1f dB, nor near sound %.1f dB' % (
                  100 * np.mean(onset[pause]), 100 * fy[pause & onset].sum() / out_y, NEAR,
                  100 * fy[near].sum() / out_y, 100 * fy[rest].sum() / out_y,
                  db(fy[pause & ~onset].sum(), fx[pause].sum()), db(fy[rest].sum(), fx[pause].sum())))
        lab = vad_labels(clean, len(vad))
        _, vad_clean = run_model(lib, args.model, clean)
        tpr, tnr = rates(vad, lab)
        tpr_c, tnr_c = rates(vad_clean, lab)
        level = 10 * np.log10(frame_energy(clean[:len(vad) * FRAME]) / frame_energy(clean).max() + 1e-30)[:-1]
        parts = []
        for label, lo, hi in LEVELS:
            sel = (lab[:-1] == 1) & (level >= lo) & (level < (hi or np.inf))
            parts.append('%s dB %.3f' % (label, np.mean(vad_clean[1:][sel] > 0.5)))
        print('   voice activity: noisy TPR %.3f TNR %.3f; clean TPR %.3f TNR %.3f; clean TPR by level: %s' % (
            tpr, tnr, tpr_c, tnr_c, ', '.join(parts)))
        if args.picture and i == 0:
            draw(args.picture, [r[2] for r in per[:3]], clean, noisy, y)


if __name__ == '__main__':
    main()
