#!/usr/bin/python3
"""Leave voiced recordings out of the training noises.

Music with sung or shouted vocals, or ambiences with talk in them, teach the
network that loud harmonic voices are noise. Every training noise file is run
through the library (quelnix-denoise --vad) with a model that already knows
speech; a file whose audible frames (above -60 dBFS) the model calls voiced
(probability above --threshold) in more than --max-share of the cases is
moved to the split "voiced" in the noise manifest, so that quelnix-mkfeatures
no longer picks it. The scores of all files go to NAME_audit.tsv beside the
manifest NAME.tsv (path, kind, voiced share, verdict).

Usage: train/audit_noise.py --tool build/release/quelnix-denoise --noise CACHE/noise.tsv
                            [--model MODEL.qxm] [--threshold 0.5] [--max-share 0.15] [--jobs N]
"""

import argparse
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.io.wavfile


def voiced_share(tool, model, path, threshold):
    """Share of the audible 10 ms frames of a file with a voice probability
    above threshold."""
    with tempfile.TemporaryDirectory() as d:
        cmd = [tool, '--quiet', '--vad', os.path.join(d, 'vad.csv')]
        if model:
            cmd += ['--model', model]
        r = subprocess.run(cmd + [path, os.path.join(d, 'out.wav')], capture_output=True)
        if r.returncode != 0:
            return float('nan')
        vad = np.loadtxt(os.path.join(d, 'vad.csv'), delimiter=',', ndmin=2)[:, 1]
    _, x = scipy.io.wavfile.read(path)
    x = np.asarray(x, np.float64)
    n = min(len(x) // 480, len(vad))
    if n == 0:
        return 0.0
    level = 10 * np.log10((x[:n * 480].reshape(n, 480) ** 2).mean(1) + 1e-20)
    audible = level > -60
    return float(np.mean(vad[:n][audible] > threshold)) if audible.any() else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--tool', required=True)
    ap.add_argument('--noise', required=True)
    ap.add_argument('--model')
    ap.add_argument('--threshold', type=float, default=0.5)
    ap.add_argument('--max-share', type=float, default=0.15)
    ap.add_argument('--jobs', type=int, default=6)
    args = ap.parse_args()
    lines = open(args.noise, encoding='utf-8').read().splitlines()
    rows = [(i, l.split('\t')) for i, l in enumerate(lines) if l and not l.startswith('#')]
    todo = [(i, c) for i, c in rows if c[2] in ('train', 'voiced')]
    with ThreadPoolExecutor(args.jobs) as ex:
        shares = list(ex.map(lambda ic: voiced_share(args.tool, args.model, ic[1][0], args.threshold), todo))
    audit = ['# path\tkind\tvoiced_share\tverdict']
    dropped = {}
    for (i, c), share in zip(todo, shares):
        voiced = not share <= args.max_share
        c[2] = 'voiced' if voiced else 'train'
        lines[i] = '\t'.join(c)
        audit.append('%s\t%s\t%.3f\t%s' % (c[0], c[7], share, 'left out' if voiced else 'kept'))
        if voiced:
            dropped[c[7]] = dropped.get(c[7], 0.0) + float(c[5]) / 3600.0
    for name, text in ((args.noise, lines), (os.path.splitext(args.noise)[0] + '_audit.tsv', audit)):
        with open(name + '.tmp', 'w', encoding='utf-8') as f:
            f.write('\n'.join(text) + '\n')
        os.replace(name + '.tmp', name)
    print('left out %d of %d training noise files: %s' % (
        sum(1 for a in audit[1:] if a.endswith('left out')), len(todo),
        ', '.join('%s %.1f min' % (k, 60 * v) for k, v in sorted(dropped.items())) or 'none'))


if __name__ == '__main__':
    sys.exit(main())
