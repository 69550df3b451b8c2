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

- Band and codec sweep: the clean pass-through of up to --sweep-clips
  clips after each step of SWEEP (resampling through 8, 11.025, 16, 22.05
  and 32 kHz and back, a telephone band, MP3, Opus and GSM, a radio chain),
  against the band-limited or decoded clip: median, 5th percentile and the
  worst 0.5 s.
- At 15 and 20 dB input SNR, the error split into its parts: on speech
  frames, the speech the gains removed and the noise they let through.

--clean-only measures the clean pass-through alone (no variants, no sweep,
no mixtures), a screen of many models in about 40 s each; --sweep-only the
clean pass-through and the sweep.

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
from evaluate import BUCKETS, CENTRES, CHUNK, FRAME, SUMMARY, bucket_of, measure, read, run_model, si_sdr  # noqa: E402
from prepare_data import IN_DOMAIN_NOISE, INPUT_HIGH_PASS, chain_job  # noqa: E402
from qxm import int8_only, write_file  # noqa: E402

# Diagnostic variants of the clean clips (sox effects): voice register, a band
# edge of the recording chain, and a loud, compressed, overdriven voice.
VARIANTS = (('pitch -500', ['pitch', '-500']), ('pitch -300', ['pitch', '-300']), ('pitch +300', ['pitch', '300']),
            ('pitch +500', ['pitch', '500']), ('low-pass 6 kHz', ['sinc', '-6000']),
            ('loud', ['compand', '0.003,0.08', '6:-70,-70,-30,-12,0,-4', '0', '-90', '0.01', 'overdrive', '12', '20',
                      'gain', '-n', '-0.5']))
# The band limits and codecs a user may feed the library, each as chain steps
# of prepare_data.chain_job: every resampling rate and every codec of the
# training chains, at their lowest, middle and highest bit rates.
SWEEP = tuple(('%g kHz' % (r / 1000), [('sox', ['rate', '-v', str(r)], r)])
              for r in (8000, 11025, 16000, 22050, 32000)) + (
    ('telephone', [('sox', ['sinc', '300-3400', 'rate', '8000'], 8000)]),
    ('MP3 16 kbit/s', [('mp3', 16, 22050)]), ('MP3 32 kbit/s', [('mp3', 32, 44100)]),
    ('MP3 64 kbit/s', [('mp3', 64, 44100)]), ('Opus 6 kbit/s', [('opus', 6)]), ('Opus 12 kbit/s', [('opus', 12)]),
    ('Opus 24 kbit/s', [('opus', 24)]), ('GSM', [('gsm',)]),
    ('radio', [('sox', ['sinc', '300-4000', 'compand', '0.005,0.15', '6:-60,-60,-30,-10,0,-3', '-2', '-90', '0.02',
                        'overdrive', '10', '10', 'gain', '-n', '-1'], 8000)]))
# Input-SNR buckets whose error is split into its parts.
HIGH_BUCKETS = (15, 20)
WINDOW = 24000  # 0.5 s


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


def model_list(args):
    """(label, model path) of every model measured, the int8-only forms
    (written into the output directory) after the float ones."""
    labels = args.label or [os.path.basename(m) for m in args.model]
    models = list(zip(labels, args.model))
    if args.int8:
        for label, m in list(models):
            src = os.path.join(HERE, '..', 'models', 'quelnix.qxm') if m == 'builtin' else m
            dst = os.path.join(args.out, label + '_int8.qxm')
            with open(src, 'rb') as f:
                write_file(dst, int8_only(f.read()))
            models.append((label + ' int8', dst))
    return models


def heldout_sets(cache):
    """The held-out speech rows, their sources (one per package) and the
    noise sets of the mixtures: each held-out noise source no stage ever
    trained on, alone; and the validation files of the training noises with
    the sources held out of the last stage only."""
    speech = read_manifest(os.path.join(cache, 'speech.tsv'))
    noise = read_manifest(os.path.join(cache, 'noise.tsv'))
    held = [r for r in speech if r[2] == 'heldout']
    sources = sorted({r[3].split('/')[0] for r in held})
    noise_sets = []
    for pkg in sorted({r[3].split('/')[0] for r in noise if r[2] == 'heldout'} - set(IN_DOMAIN_NOISE)):
        noise_sets.append((pkg, [r for r in noise if r[2] == 'heldout' and r[3].split('/')[0] == pkg]))
    noise_sets.append(('validation noises', [r for r in noise if r[2] == 'val' or (
        r[2] == 'heldout' and r[3].split('/')[0] in IN_DOMAIN_NOISE)]))
    return held, sources, noise_sets


def evenly(rows, count):
    """At most `count` rows spread over the list (all for count 0)."""
    return rows if not count else rows[::max(1, len(rows) // count)][:count]


def summary(rows, per):
    """Median, 5th percentile and worst 0.5 s of (SI-SDR, attenuation) pairs."""
    sdr = np.array([p[0] for p in per])
    att = np.array([p[1] for p in per])
    return {'median': float(np.median(sdr)), 'p5': float(np.percentile(sdr, 5)), 'max_att': float(att.max()),
            'max_att_clip': short(rows[int(np.argmax(att))][0])}


def clean_pass(lib, models, rows, clean_x, res):
    """The clean pass-through of every clip, as prepared and as 16-bit files."""
    for label, m in models:
        per = [passthrough(lib, m, x)[2:] for x in clean_x]
        sdr = np.array([p[0] for p in per])
        r = res.setdefault(label, {})
        s = summary(rows, per)
        r['pass_median'], r['pass_p5'] = s['median'], s['p5']
        r['pass_max_att'], r['pass_max_att_clip'] = s['max_att'], s['max_att_clip']
        att16 = np.array([passthrough(lib, m, as_16_bit(x, k))[3] for k, x in enumerate(clean_x)])
        r['pass_max_att_16'] = float(att16.max())
        r['pass_max_att_16_clip'] = short(rows[int(np.argmax(att16))][0])
        order = np.argsort(sdr)[:3]
        r['pass_worst'] = [short(rows[i][0]) for i in order]
        r['pass_worst_paths'] = [rows[i][0] for i in order]
        r['pass_worst_sdr'] = float(sdr[order[0]])
        print(res['source'], label, 'pass-through median %.1f p5 %.1f max att %.1f (16-bit %.1f)' %
              (r['pass_median'], r['pass_p5'], r['pass_max_att'], r['pass_max_att_16']), flush=True)


def diagnostic_variants(lib, models, rows, res, count):
    """The pass-through of a few clips shifted in pitch, low-passed and made
    loud, beside the same clips as recorded."""
    few = evenly(rows, count)
    shifted = {name: [variant(r[0], fx) for r in few] for name, fx in VARIANTS}
    res['pitch_clips'] = len(few)
    for label, m in models:
        v = {name: float(np.median([passthrough(lib, m, x)[2] for x in shifted[name]])) for name, _ in VARIANTS}
        v['as recorded'] = float(np.median([passthrough(lib, m, load_clip(r[0]))[2] for r in few]))
        res[label]['variants'] = v


def chained(path, steps, directory):
    """A clip through one chain of the sweep (kept in `directory` for the
    next model), on the 16-bit scale."""
    os.makedirs(directory, exist_ok=True)
    dst = os.path.join(directory, os.path.basename(path))
    got, _ = chain_job((path, dst, steps))
    if not got:
        raise SystemExit('the chain %r failed on %s' % (steps, path))
    return load_clip(got)


def band_and_codec_sweep(lib, models, rows, res, out, count):
    """The clean pass-through after every band limit and codec of SWEEP,
    against the band-limited or decoded clip itself."""
    few = evenly(rows, count)
    res['sweep_clips'] = len(few)
    for k, (name, steps) in enumerate(SWEEP):
        clips = [chained(r[0], steps, os.path.join(out, 'sweep', res['source'], str(k))) for r in few]
        for label, m in models:
            res[label].setdefault('sweep', {})[name] = summary(few, [passthrough(lib, m, x)[2:] for x in clips])
        print(res['source'], name, ' '.join('%s %.1f/%.1f/%.1f' % (
            label, res[label]['sweep'][name]['median'], res[label]['sweep'][name]['p5'],
            res[label]['sweep'][name]['max_att']) for label, _ in models), flush=True)


def error_parts(c, x, y, starts, snrs):
    """Per input-SNR bucket of HIGH_BUCKETS, the mean over its chunks of three
    parts of the error, each against the chunk's speech energy (dB): the
    error on speech frames (within 30 dB of the chunk's loudest), the speech
    the gains took away and the noise they let through (from the output's
    gain over the input in each 20 ms time-frequency cell, applied to the
    speech and to the noise of the mixture)."""
    parts = {}
    for centre in HIGH_BUCKETS:
        lo, hi = BUCKETS[CENTRES.index(centre)]
        rows = []
        for s, snr in zip(starts, snrs):
            if not lo <= snr < hi:
                continue
            cc, xx, yy = c[s:s + CHUNK], x[s:s + CHUNK], y[s:s + CHUNK]
            S, X, Y = (scipy.signal.stft(v, nperseg=960, noverlap=480)[2] for v in (cc, xx, yy))
            g = np.minimum(np.abs(Y) / (np.abs(X) + 1e-9), 2.0)
            es = np.sum(np.abs(S) ** 2) + 1e-20
            fc = (cc[:len(cc) // FRAME * FRAME].reshape(-1, FRAME) ** 2).sum(1)
            fe = ((yy - cc)[:len(cc) // FRAME * FRAME].reshape(-1, FRAME) ** 2).sum(1)
            sp = fc > fc.max() * 1e-3
            rows.append((10 * np.log10(fe[sp].sum() / max(fc[sp].sum(), 1e-20) + 1e-20),
                         10 * np.log10(np.sum((np.maximum(1 - g, 0) * np.abs(S)) ** 2) / es + 1e-20),
                         10 * np.log10(np.sum((g * np.abs(X - S)) ** 2) / es + 1e-20)))
        if rows:
            a = np.array(rows).mean(0)
            parts[str(centre)] = {'distortion': float(a[0]), 'removed': float(a[1]), 'residual': float(a[2]),
                                  'chunks': len(rows)}
    return parts


def mixtures(lib, mk, models, rows, res, noise_sets, out, frames):
    """One stream per noise set from this source's speech: SI-SDR change and
    STOI per input-SNR bucket, the error split at high SNR, pause residual
    and voice activity, beside the full-gain-stage oracle of the stream."""
    for k, (noise_label, noise_rows) in enumerate(noise_sets):
        prefix = os.path.join(out, 'mix_%s_%d' % (res['source'], k))
        if not os.path.exists(prefix + '_noisy.wav'):
            sm, nm = prefix + '_speech.tsv', prefix + '_noise.tsv'
            write_manifest(sm, rows)
            write_manifest(nm, [r[:2] + ['heldout'] + r[3:] for r in noise_rows])
            subprocess.run([mk, '--speech', sm, '--noise', nm, '--split', 'heldout', '--frames', str(frames),
                            '--seed', '404', '--out', prefix + '.f32', '--wav', prefix], check=True)
            os.remove(prefix + '.f32')
        noisy, clean_s = read(prefix + '_noisy.wav'), read(prefix + '_clean.wav')
        n = min(len(noisy), len(clean_s))
        noisy, clean_s = noisy[:n], clean_s[:n]
        oracle = read(prefix + '_oracle.wav')[:n]
        oracle = np.concatenate([oracle, np.zeros(n - len(oracle))])
        mix = res.setdefault('mix', {}).setdefault(noise_label, {})
        for label, m in [('oracle', None)] + models:
            if m is None:
                y, vad = oracle, np.zeros(n // FRAME, np.float32)
            else:
                y, vad = run_model(lib, m, noisy)
            rows_m, residual, bacc, (c, x, ya, starts) = measure(noisy, clean_s, y, vad)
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
            r['parts'] = error_parts(c, x, ya, starts, rows_m[:, 0])
            print(res['source'], noise_label, label, 'mixtures impr 0-10 %.2f pause %.1f vad %s' %
                  (r['impr_0_10'] or float('nan'), r['pause'], r['vad']), flush=True)


def write_results(out, results, merge_path):
    if merge_path:
        earlier = json.load(open(merge_path))
        merge(earlier, results)
        results = earlier
    write_file(os.path.join(out, 'heldout.json'), json.dumps(results, indent=1).encode())
    lines = report(results)
    write_file(os.path.join(out, 'heldout.md'), ('\n'.join(lines) + '\n').encode())
    print('\n'.join(lines))
    return results


def draw_worst(directory, lib, results, draw, sources):
    worst = []
    for src in sources:
        r = results['sources'][src][draw[0][0]]
        worst += [(short(p), p) for p in r['pass_worst_paths'][:2]]
    pictures(directory, lib, draw, worst)


def parse_args():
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
    ap.add_argument('--sweep-clips', type=int, default=40, help='clips per source in the band and codec sweep')
    ap.add_argument('--clean-only', action='store_true',
                    help='the clean pass-through alone (no variants, no sweep, no mixtures): a quick screen '
                         'of many models')
    ap.add_argument('--sweep-only', action='store_true', help='the clean pass-through and the sweep alone')
    ap.add_argument('--merge', help='heldout.json of an earlier run (other models, same sources) to report beside')
    return ap.parse_args()


def main():
    args = parse_args()
    lib = ctypes.CDLL(os.path.abspath(args.lib))
    os.makedirs(args.out, exist_ok=True)
    models = model_list(args)
    held, sources, noise_sets = heldout_sets(args.cache)
    results = {'models': [m[0] for m in models], 'sources': {}}
    for src in sources:
        rows = evenly([r for r in held if r[3].split('/')[0] == src], args.clips)
        res = results['sources'].setdefault(src, {'clips': len(rows), 'kind': rows[0][7], 'source': src})
        clean_pass(lib, models, rows, [load_clip(r[0]) for r in rows], res)
        if args.clean_only:
            continue
        band_and_codec_sweep(lib, models, rows, res, args.out, args.sweep_clips)
        if args.sweep_only:
            continue
        diagnostic_variants(lib, models, rows, res, args.pitch_clips)
        mixtures(lib, args.mk, models, rows, res, noise_sets, args.out, args.frames)
    results = write_results(args.out, results, args.merge)
    if args.pictures:
        draw = [d.split('=', 1) for d in args.draw] if args.draw else models[:len(args.model)]
        draw_worst(args.pictures, lib, results, draw, sources)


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
    lines += sweep_table(results)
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
    return lines + parts_table(results)


def sweep_table(results):
    steps = [name for name, _ in SWEEP]
    if not any('sweep' in res[label] for res in results['sources'].values() for label in results['models']):
        return []
    lines = ['', '### Clean pass-through after each band limit and codec (median / 5th percentile / worst 0.5 s '
             'attenuation, dB)', '', '| source | model | clips | ' + ' | '.join(steps) + ' |',
             '|' + '---|' * (3 + len(steps))]
    for src, res in results['sources'].items():
        for label in results['models']:
            sw = res[label].get('sweep')
            if sw:
                lines.append('| %s | %s | %d | %s |' % (src, label, res['sweep_clips'], ' | '.join(
                    '%.1f / %.1f / %.1f' % (sw[n]['median'], sw[n]['p5'], sw[n]['max_att']) if n in sw else '-'
                    for n in steps)))
    return lines


def parts_table(results):
    lines = ['', '### Error at high input SNR: speech frames / speech removed / noise let through (dB against '
             'the speech)', '', '| source | noise | model | ' + ' | '.join('%d dB' % c for c in HIGH_BUCKETS) + ' |',
             '|' + '---|' * (3 + len(HIGH_BUCKETS))]
    for src, res in results['sources'].items():
        for noise_label, mix in res.get('mix', {}).items():
            for label in [m for m in ['oracle'] + results['models'] if m in mix]:
                parts = mix[label].get('parts', {})
                lines.append('| %s | %s | %s | %s |' % (src, noise_label, label, ' | '.join(
                    '%.1f / %.1f / %.1f' % (parts[str(c)]['distortion'], parts[str(c)]['removed'],
                                            parts[str(c)]['residual']) if str(c) in parts else '-'
                    for c in HIGH_BUCKETS)))
    return lines


if __name__ == '__main__':
    main()
