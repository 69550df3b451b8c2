#!/usr/bin/python3
"""Measure a model on speech and noise sources it was never trained on.

Usage: train/heldout.py --lib build/release/libtalvoren-quelnix.so --mk build/release/quelnix-mkfeatures
                        --cache CACHE --model builtin [B.qxm ...] --out DIR [--pictures DIR]
                        [--int8] [--clips N] [--frames N]

The held-out sources are the manifest rows (CACHE/speech.tsv, CACHE/noise.tsv)
of split "heldout", one speech source per package. Per speech source and model:

- Clean pass-through: every held-out utterance, with no noise, through the
  library's frame interface; SI-SDR of the output against the input after
  the library's own input high-pass (what `quelnix-denoise
  --attenuation-limit 0` writes), aligned by the two-frame delay: median and
  5th percentile, and the largest attenuation of any 0.5 s stretch of speech
  (windows within 30 dB of the clip's loudest window), with the clip's name;
  the same largest attenuation for the clips as 16-bit files (rounded with
  one step of triangular dither, so that digital silence becomes the last
  bit, as in 16-bit recordings).
- Diagnostic variants: the same pass-through of up to --pitch-clips clips
  after sox `pitch` by -500, -300, +300 and +500 cents (pitch and formants
  move together), a 6 kHz low-pass, and a loud form (compressed, overdriven,
  peaks at -0.5 dBFS): median SI-SDR, beside the median of the same clips as
  recorded.
- Mixtures: streams of quelnix-mkfeatures (--split heldout) from that
  source's speech, one with each held-out noise source that no training
  stage used, one with the validation files of the training noises (and the
  noise sources held out of the last stage only), SNR -5..30 dB; SI-SDR
  change and STOI per input-SNR bucket, pause residual and voice-activity
  balanced accuracy as in train/evaluate.py, beside the full-gain-stage
  oracle of the same stream.

--clean-only measures the clean pass-through alone (no variants, no
mixtures), a screen of many models in about 40 s each.

--int8 adds, for each model file, its int8-only form (the float forms of
conv2 and the GRUs left out of the blob, so that the library runs them in
int8). --pictures writes one spectrogram picture of the worst pass-through
clips: the filtered input and each model's output (--draw LABEL=MODEL
chooses the models; the clips are the worst two per source of the first). The
figures go to DIR/heldout.md and DIR/heldout.json.
"""

import argparse
import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io.wavfile
import scipy.signal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from evaluate import BUCKETS, CENTRES, FRAME, SUMMARY, bucket_of, measure, read, run_model, si_sdr  # noqa: E402
from prepare_data import IN_DOMAIN_NOISE, INPUT_HIGH_PASS  # noqa: E402

# Diagnostic variants of the clean clips (sox effects): voice register, a band
# edge of the recording chain, and a loud, compressed, overdriven voice.
VARIANTS = (('pitch -500', ['pitch', '-500']), ('pitch -300', ['pitch', '-300']), ('pitch +300', ['pitch', '300']),
            ('pitch +500', ['pitch', '500']), ('low-pass 6 kHz', ['sinc', '-6000']),
            ('loud', ['compand', '0.003,0.08', '6:-70,-70,-30,-12,0,-4', '0', '-90', '0.01', 'overdrive', '12', '20',
                      'gain', '-n', '-0.5']))
WINDOW = 24000  # 0.5 s
OPTIONAL_FLOAT = ('conv2_weights_float',) + tuple('gru%d_%s_weights_float' % (n, s) for n in (1, 2, 3)
                                                  for s in ('input', 'recurrent'))


def short(path):
    """A clip's name without the package path folded into it."""
    n = os.path.basename(path)
    return re.sub(r'^usr_share_(games_)?|techs_megapack_factions_|sounds_', '', n)


def read_manifest(path):
    rows = []
    for line in open(path, encoding='utf-8'):
        if line.startswith('#') or not line.strip():
            continue
        rows.append(line.rstrip('\n').split('\t'))
    return rows


def int8_only(src, dst):
    """Copies a model blob without the optional float forms of conv2 and the GRUs."""
    data = open(src, 'rb').read()
    out, pos = [], 0
    while pos < len(data):
        area = int(np.frombuffer(data, '<i4', 1, pos + 16)[0])
        name = data[pos + 20:pos + 64].split(b'\0')[0].decode('ascii')
        if name not in OPTIONAL_FLOAT:
            out.append(data[pos:pos + 64 + area])
        pos += 64 + area
    with open(dst, 'wb') as f:
        f.write(b''.join(out))


def passthrough(lib, model, x):
    """x on the 16-bit scale -> (filtered input, aligned output, SI-SDR,
    largest 0.5 s attenuation in dB)."""
    pad = np.concatenate([x, np.zeros(3 * FRAME)])
    out, _ = run_model(lib, model, pad)
    ref = scipy.signal.lfilter(*INPUT_HIGH_PASS, pad)[:len(x)]
    y = out[2 * FRAME:2 * FRAME + len(x)]
    if len(y) < len(x):
        y = np.concatenate([y, np.zeros(len(x) - len(y))])
    c = np.cumsum(np.concatenate([[0.0], ref * ref]))
    d = np.cumsum(np.concatenate([[0.0], y * y]))
    starts = np.arange(0, max(len(x) - WINDOW, 0) + 1, FRAME)
    er = c[starts + min(WINDOW, len(x))] - c[starts]
    eo = d[starts + min(WINDOW, len(x))] - d[starts]
    speech = er > er.max() * 1e-3
    att = float(np.max(10 * np.log10((er[speech] + 1e-9) / (eo[speech] + 1e-9))))
    return ref, y, si_sdr(ref, y), att


def as_16_bit(x, seed):
    """x on the 16-bit scale rounded to integers with one step of
    triangular dither (what sox writes when it reduces a float file to 16
    bits)."""
    rng = np.random.default_rng(seed)
    tpdf = rng.uniform(-0.5, 0.5, len(x)) + rng.uniform(-0.5, 0.5, len(x))
    return np.clip(np.round(x + tpdf), -32768, 32767)


def load_clip(path):
    """A mono WAV file (float or 16-bit) on the 16-bit scale."""
    _, x = scipy.io.wavfile.read(path)
    return np.asarray(x, np.float64) * (1.0 if x.dtype == np.int16 else 32768.0)


def variant(path, effects):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'p.wav')
        subprocess.run(['sox', '-V1', '-R', path, '-e', 'floating-point', '-b', '32', out] + effects +
                       ['rate', '-v', '48000'], check=True)
        return load_clip(out)


def write_manifest(path, rows):
    with open(path, 'w', encoding='utf-8') as f:
        for r in rows:
            f.write('\t'.join(r) + '\n')


def pictures(directory, lib, draw, worst):
    """One PNG: per clip (rows) the filtered input and each drawn model's output."""
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    os.makedirs(directory, exist_ok=True)
    cols = 1 + len(draw)
    fig, axes = plt.subplots(len(worst), cols, figsize=(3.6 * cols, 1.7 * len(worst)), squeeze=False)
    for k, (name, path) in enumerate(worst):
        panels = []
        for label, model in draw:
            ref, y, sdr, att = passthrough(lib, model, load_clip(path))
            panels.append(('%s: %.1f dB, %.1f dB down' % (label, sdr, att), y))
        for j, (title, sig) in enumerate([('%s (filtered input)' % name, ref)] + panels):
            ax = axes[k, j]
            ax.specgram(sig / 32768.0 + 1e-9, NFFT=960, Fs=48000, noverlap=480, vmin=-150, vmax=-20, cmap='magma')
            ax.set_title(title, fontsize=6)
            ax.set_yticks([0, 10000, 20000])
            ax.tick_params(labelsize=5)
    fig.tight_layout()
    path = os.path.join(directory, 'heldout_worst.png')
    fig.savefig(path, dpi=55)
    plt.close(fig)
    print('wrote', path, os.path.getsize(path), 'bytes')


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--lib', required=True)
    ap.add_argument('--mk', required=True, help='quelnix-mkfeatures')
    ap.add_argument('--cache', required=True)
    ap.add_argument('--model', nargs='+', default=['builtin'])
    ap.add_argument('--label', nargs='*', help='names of the models in the report')
    ap.add_argument('--out', required=True)
    ap.add_argument('--pictures')
    ap.add_argument('--draw', nargs='*', help='LABEL=MODEL pairs drawn in the picture (default: the models '
                    'given); the clips are the worst two per source of the first')
    ap.add_argument('--int8', action='store_true')
    ap.add_argument('--clips', type=int, default=0, help='at most this many clips per source (0: all)')
    ap.add_argument('--frames', type=int, default=40000, help='frames of each mixture stream')
    ap.add_argument('--pitch-clips', type=int, default=40, help='clips per source in the pitch-shift diagnostic')
    ap.add_argument('--clean-only', action='store_true',
                    help='the clean pass-through alone (no variants, no mixtures): a quick screen of many models')
    ap.add_argument('--merge', help='heldout.json of an earlier run (other models, same sources) to report beside')
    args = ap.parse_args()
    lib = ctypes.CDLL(os.path.abspath(args.lib))
    os.makedirs(args.out, exist_ok=True)
    labels = args.label or [os.path.basename(m) for m in args.model]
    models = list(zip(labels, args.model))
    if args.int8:
        for label, m in list(models):
            src = os.path.join(HERE, '..', 'models', 'quelnix.qxm') if m == 'builtin' else m
            dst = os.path.join(args.out, label + '_int8.qxm')
            int8_only(src, dst)
            models.append((label + ' int8', dst))

    speech = read_manifest(os.path.join(args.cache, 'speech.tsv'))
    noise = read_manifest(os.path.join(args.cache, 'noise.tsv'))
    held = [r for r in speech if r[2] == 'heldout']
    sources = sorted({r[3].split('/')[0] for r in held})
    # Noise sets of the mixtures: each held-out noise source no stage ever
    # trained on, alone; and the validation files of the training noises
    # with the sources held out of the last stage only.
    noise_sets = []
    for pkg in sorted({r[3].split('/')[0] for r in noise if r[2] == 'heldout'} - set(IN_DOMAIN_NOISE)):
        noise_sets.append((pkg, [r for r in noise if r[2] == 'heldout' and r[3].split('/')[0] == pkg]))
    noise_sets.append(('validation noises', [r for r in noise if r[2] == 'val' or (
        r[2] == 'heldout' and r[3].split('/')[0] in IN_DOMAIN_NOISE)]))
    results = {'models': [m[0] for m in models], 'sources': {}}
    lines = []
    for src in sources:
        rows = [r for r in held if r[3].split('/')[0] == src]
        if args.clips:
            rows = rows[::max(1, len(rows) // args.clips)][:args.clips]
        res = results['sources'].setdefault(src, {'clips': len(rows), 'kind': rows[0][7]})
        clean_x = [load_clip(r[0]) for r in rows]
        few = [] if args.clean_only else rows[::max(1, len(rows) // args.pitch_clips)][:args.pitch_clips]
        shifted_x = {name: [variant(r[0], fx) for r in few] for name, fx in VARIANTS}
        if few:
            res['pitch_clips'] = len(few)
        for label, m in models:
            per = [passthrough(lib, m, x)[2:] for x in clean_x]
            sdr = np.array([p[0] for p in per])
            att = np.array([p[1] for p in per])
            worst = int(np.argmin(sdr))
            r = res.setdefault(label, {})
            r['pass_median'] = float(np.median(sdr))
            r['pass_p5'] = float(np.percentile(sdr, 5))
            r['pass_max_att'] = float(att.max())
            r['pass_max_att_clip'] = short(rows[int(np.argmax(att))][0])
            att16 = np.array([passthrough(lib, m, as_16_bit(x, k))[3] for k, x in enumerate(clean_x)])
            r['pass_max_att_16'] = float(att16.max())
            r['pass_max_att_16_clip'] = short(rows[int(np.argmax(att16))][0])
            r['pass_worst'] = [short(rows[i][0]) for i in np.argsort(sdr)[:3]]
            r['pass_worst_paths'] = [rows[i][0] for i in np.argsort(sdr)[:3]]
            r['pass_worst_sdr'] = float(sdr[worst])
            if few:
                r['variants'] = {name: float(np.median([passthrough(lib, m, x)[2] for x in shifted_x[name]]))
                                 for name, _ in VARIANTS}
                r['variants']['as recorded'] = float(np.median([sdr[rows.index(f)] for f in few]))
            print(src, label, 'pass-through median %.1f p5 %.1f max att %.1f (16-bit %.1f)' %
                  (r['pass_median'], r['pass_p5'], r['pass_max_att'], r['pass_max_att_16']), flush=True)
        # Mixtures: one stream per speech source and noise set.
        for k, (noise_label, noise_rows) in enumerate([] if args.clean_only else noise_sets):
            prefix = os.path.join(args.out, 'mix_%s_%d' % (src, k))
            if not os.path.exists(prefix + '_noisy.wav'):
                sm, nm = prefix + '_speech.tsv', prefix + '_noise.tsv'
                write_manifest(sm, rows)
                write_manifest(nm, [r[:2] + ['heldout'] + r[3:] for r in noise_rows])
                subprocess.run([args.mk, '--speech', sm, '--noise', nm, '--split', 'heldout', '--frames',
                                str(args.frames), '--seed', '404', '--out', prefix + '.f32', '--wav', prefix],
                               check=True)
                os.remove(prefix + '.f32')
            noisy, clean_s = read(prefix + '_noisy.wav'), read(prefix + '_clean.wav')
            n = min(len(noisy), len(clean_s))
            noisy, clean_s = noisy[:n], clean_s[:n]
            oracle = read(prefix + '_oracle.wav')[:n]
            oracle = np.concatenate([oracle, np.zeros(n - len(oracle))])
            mix = res.setdefault('mix', {}).setdefault(noise_label, {})
            for label, m in [('oracle', None)] + models:
                if m is None:
                    out, vad = oracle, np.zeros(n // FRAME, np.float32)
                else:
                    out, vad = run_model(lib, m, noisy)
                rows_m, residual, bacc, _ = measure(noisy, clean_s, out, vad)
                imp = rows_m[:, 2] - rows_m[:, 1]
                r = mix.setdefault(label, {})
                r['mix_chunks'] = len(rows_m)
                r['impr'], r['stoi_in'], r['stoi_out'] = [], [], []
                for lo, hi in BUCKETS:
                    sel = (rows_m[:, 0] >= lo) & (rows_m[:, 0] < hi)
                    r['impr'].append(float(imp[sel].mean()) if sel.any() else None)
                    r['stoi_in'].append(float(np.nanmean(rows_m[sel, 3])) if sel.any() else None)
                    r['stoi_out'].append(float(np.nanmean(rows_m[sel, 4])) if sel.any() else None)
                mid = np.isin([bucket_of(v) for v in rows_m[:, 0]], SUMMARY)
                r['impr_0_10'] = float(imp[mid].mean()) if mid.any() else None
                r['pause'] = float(residual)
                r['vad'] = None if m is None else float(bacc)
                print(src, noise_label, label, 'mixtures impr 0-10 %.2f pause %.1f vad %s' %
                      (r['impr_0_10'] or float('nan'), r['pause'], r['vad']), flush=True)
    if args.merge:
        earlier = json.load(open(args.merge))
        merge(earlier, results)
        results = earlier
    with open(os.path.join(args.out, 'heldout.json'), 'w') as f:
        json.dump(results, f, indent=1)
    lines = report(results)
    with open(os.path.join(args.out, 'heldout.md'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    print('\n'.join(lines))
    if args.pictures:
        draw = [d.split('=', 1) for d in args.draw] if args.draw else models[:len(args.model)]
        worst = []
        for src in sources:
            r = results['sources'][src][draw[0][0]]
            worst += [(short(p), p) for p in r['pass_worst_paths'][:2]]
        pictures(args.pictures, lib, draw, worst)


def merge(into, other):
    """Adds the models of one results tree to another's."""
    for k, v in other.items():
        if k == 'models':
            into[k] = into[k] + [m for m in v if m not in into[k]]
        elif isinstance(v, dict) and isinstance(into.get(k), dict):
            merge(into[k], v)
        else:
            into[k] = v


def fmt(v, form='%.2f'):
    return '-' if v is None else form % v


def report(results):
    lines = ['### Clean pass-through (SI-SDR against the high-pass-filtered input)', '',
             '| source | model | clips | median (dB) | 5th pct. (dB) | worst 0.5 s attenuation (dB) |'
             ' worst 0.5 s attenuation as 16-bit files (dB) |',
             '|' + '---|' * 7]
    for src, res in results['sources'].items():
        for label in results['models']:
            r = res[label]
            att16 = ('%.1f (%s)' % (r['pass_max_att_16'], r['pass_max_att_16_clip'])
                     if 'pass_max_att_16' in r else '-')
            lines.append('| %s (%s) | %s | %d | %.1f | %.1f | %.1f (%s) | %s |' % (
                src, res['kind'], label, res['clips'], r['pass_median'], r['pass_p5'], r['pass_max_att'],
                r['pass_max_att_clip'], att16))
    names = ['as recorded'] + [name for name, _ in VARIANTS]
    if not any('variants' in res[label] for res in results['sources'].values() for label in results['models']):
        return lines
    lines += ['', '### Diagnostic variants of the clean clips (median pass-through SI-SDR, dB)', '',
              '| source | model | clips | ' + ' | '.join(names) + ' |', '|' + '---|' * (3 + len(names))]
    for src, res in results['sources'].items():
        for label in results['models']:
            if 'variants' in res[label]:
                lines.append('| %s | %s | %d | %s |' % (src, label, res['pitch_clips'], ' | '.join(
                    '%.1f' % res[label]['variants'][n] for n in names)))
    lines += ['', '### Mixtures (SI-SDR change per input-SNR bucket, dB; STOI in → out)', '',
              '| source | noise | model | chunks | ' + ' | '.join('%d dB' % c for c in CENTRES) +
              ' | 0-10 dB (% of oracle) | ' + ' | '.join('STOI %d' % c for c in CENTRES) +
              ' | pause residual (dB) | VAD bal. acc. |', '|' + '---|' * (7 + 2 * len(CENTRES))]
    for src, res in results['sources'].items():
        for noise_label, mix in res.get('mix', {}).items():
            o = mix['oracle']['impr_0_10']
            for label in [m for m in ['oracle'] + results['models'] if m in mix]:
                r = mix[label]
                share = '' if label == 'oracle' or not o else ' (%.0f %%)' % (100 * r['impr_0_10'] / o)
                lines.append('| %s | %s | %s | %d | %s | %s%s | %s | %.1f | %s |' % (
                    src, noise_label, label, r['mix_chunks'], ' | '.join(fmt(v) for v in r['impr']),
                    fmt(r['impr_0_10']), share,
                    ' | '.join('%s → %s' % (fmt(a, '%.3f'), fmt(b, '%.3f'))
                               for a, b in zip(r['stoi_in'], r['stoi_out'])),
                    r['pause'], fmt(r['vad'], '%.3f')))
    return lines


if __name__ == '__main__':
    main()
