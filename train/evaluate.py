#!/usr/bin/python3
"""Measure how well a model denoises a validation stream.

Usage: train/evaluate.py --lib build/libtalvoren-quelnix.so --noisy V_noisy.wav --clean V_clean.wav
                         [--model A.qxm [B.qxm ...]] [--report report.md] [--pictures DIR]

The noisy and clean streams come from quelnix-mkfeatures --split val --wav V.
Each model (the built-in one when --model is absent; "builtin" names it among
others; a .wav name is taken as an already denoised stream, such as the
oracle stream of quelnix-mkfeatures) denoises the whole noisy stream through the library's frame interface.
The streams are cut into 4 s chunks; per chunk the input SNR, the SI-SDR of
the input and of the output against the clean speech are measured (all three
high-pass filtered like the library's input, the output aligned by its
two-frame delay). Reported: mean SI-SDR improvement overall, per input-SNR
bucket (centred on -5, 0, 5, 10, 15 and 20 dB) and over the 0, 5 and 10 dB
buckets together, the attenuation of residual noise in speech pauses (frames
40 dB under the loudest clean frame of their chunk), and the balanced
accuracy of the voice-activity output, and the STOI of input and output
(overall and per bucket). --pictures writes, for the first chunk of each
bucket, a spectrogram picture of the noisy input, each model's output and the
clean speech (PNG, needs python3-matplotlib).
"""

import argparse
import ctypes
import os

import numpy as np
import scipy.io.wavfile
import scipy.signal

from prepare_data import INPUT_HIGH_PASS

FRAME = 480
CHUNK = 4 * 48000
# Input-SNR buckets centred on -5, 0, 5, 10, 15 and 20 dB (the outer ones
# take everything beyond); the summary is over the 0, 5 and 10 dB buckets.
CENTRES = [-5, 0, 5, 10, 15, 20]
BUCKETS = [(-100 if c == CENTRES[0] else c - 2.5, 100 if c == CENTRES[-1] else c + 2.5) for c in CENTRES]
SUMMARY = (1, 2, 3)


def read(path):
    _, x = scipy.io.wavfile.read(path)
    return np.asarray(x, np.float64) * 32768.0


def run_model(lib, model_path, x):
    lib.quelnix_create.restype = ctypes.c_void_p
    lib.quelnix_create.argtypes = [ctypes.c_void_p]
    lib.quelnix_model_from_filename.restype = ctypes.c_void_p
    lib.quelnix_model_from_filename.argtypes = [ctypes.c_char_p]
    lib.quelnix_process_frame.restype = ctypes.c_float
    lib.quelnix_process_frame.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    lib.quelnix_destroy.argtypes = [ctypes.c_void_p]
    lib.quelnix_model_free.argtypes = [ctypes.c_void_p]
    model = None
    if model_path and model_path != 'builtin':
        model = lib.quelnix_model_from_filename(model_path.encode())
        if not model:
            raise SystemExit('cannot read ' + model_path)
    st = lib.quelnix_create(model)
    if not st:
        raise SystemExit('model does not bind: %s' % model_path)
    n = len(x) // FRAME
    xin = np.ascontiguousarray(x[:n * FRAME], np.float32)
    out = np.zeros_like(xin)
    vad = np.zeros(n, np.float32)
    for f in range(n):
        vad[f] = lib.quelnix_process_frame(ctypes.c_void_p(st), out[f * FRAME:].ctypes.data,
                                           xin[f * FRAME:].ctypes.data)
    lib.quelnix_destroy(ctypes.c_void_p(st))
    if model:
        lib.quelnix_model_free(ctypes.c_void_p(model))
    return out.astype(np.float64), vad


def si_sdr(ref, est):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / max(np.dot(ref, ref), 1e-20)
    t = a * ref
    e = est - t
    return 10 * np.log10(max(np.dot(t, t), 1e-20) / max(np.dot(e, e), 1e-20))


def stoi(clean, proc, fs=48000):
    """Short-time objective intelligibility (classic form): 10 kHz, 256-sample
    Hann frames with 50 % overlap, 15 one-third-octave bands from 150 Hz,
    silent frames (40 dB below the loudest) removed, 30-frame segments,
    clipping at -15 dB signal-to-distortion."""
    c = scipy.signal.resample_poly(clean, 5, 24)
    p = scipy.signal.resample_poly(proc, 5, 24)
    n = min(len(c), len(p))
    c, p = c[:n], p[:n]
    win = np.hanning(258)[1:-1]
    frames = range(0, n - 256, 128)
    cf = np.array([c[i:i + 256] * win for i in frames])
    pf = np.array([p[i:i + 256] * win for i in frames])
    e = 20 * np.log10(np.linalg.norm(cf, axis=1) + 1e-12)
    keep = e > e.max() - 40
    cf, pf = cf[keep], pf[keep]
    C = np.abs(np.fft.rfft(cf, 512, axis=1)) ** 2
    P = np.abs(np.fft.rfft(pf, 512, axis=1)) ** 2
    freqs = np.arange(257) * 10000.0 / 512
    centres = 150.0 * 2 ** (np.arange(15) / 3.0)
    lo, hi = centres * 2 ** (-1 / 6.0), centres * 2 ** (1 / 6.0)
    bands = np.array([(freqs >= a) & (freqs < b) for a, b in zip(lo, hi)], float)
    X = np.sqrt(C @ bands.T)  # [frames, 15]
    Y = np.sqrt(P @ bands.T)
    N = 30
    scores = []
    for m in range(N, len(X) + 1):
        x, y = X[m - N:m], Y[m - N:m]
        alpha = np.linalg.norm(x, axis=0) / (np.linalg.norm(y, axis=0) + 1e-12)
        y = np.minimum(y * alpha, x * (1 + 10 ** (15 / 20.0)))
        x = x - x.mean(0)
        y = y - y.mean(0)
        d = np.sum(x * y, 0) / (np.linalg.norm(x, axis=0) * np.linalg.norm(y, axis=0) + 1e-12)
        scores.append(d.mean())
    return float(np.mean(scores)) if scores else float('nan')


def frame_energy(x):
    return (x[:len(x) // FRAME * FRAME].reshape(-1, FRAME) ** 2).mean(1)


def pause_frames(c, x, y):
    """Mean energies per frame of the filtered clean speech, input and aligned
    output, and the pauses: frames whose clean energy is 40 dB below the
    loudest frame of their chunk while the input carries noise."""
    fc, fx, fy = frame_energy(c), frame_energy(x), frame_energy(y)
    per = CHUNK // FRAME
    ref = np.repeat([fc[s:s + per].max() for s in range(0, len(fc), per)], per)[:len(fc)]
    return fc, fx, fy, (fc < 1e-4 * np.maximum(ref, 1.0)) & (fx > 1.0)


def vad_labels(clean, frames):
    """Voice-activity labels of the first FRAMES frames from the clean
    energy against the loudest frame of the stream: 1 voiced, 0 not, -1
    ambiguous (left out). The probability of output frame m belongs to input
    frame m-1 (held frame)."""
    fcv = frame_energy(clean[:frames * FRAME])
    lab = np.full(frames, -1)
    lab[fcv > 1e-3 * fcv.max()] = 1
    lab[fcv < 1e-5 * fcv.max()] = 0
    return lab


def aligned(noisy, clean, out):
    """Clean speech and input high-pass filtered like the library's input,
    and the output with its two-frame delay taken off, all of one length."""
    n = len(out) - 2 * FRAME
    c = scipy.signal.lfilter(*INPUT_HIGH_PASS, clean)[:n]
    x = scipy.signal.lfilter(*INPUT_HIGH_PASS, noisy)[:n]
    return c, x, out[2 * FRAME:2 * FRAME + n]


def measure(noisy, clean, out, vad):
    c, x, y = aligned(noisy, clean, out)
    n = len(y)
    rows = []
    starts = []
    for s in range(0, n - CHUNK + 1, CHUNK):
        cc, xx, yy = c[s:s + CHUNK], x[s:s + CHUNK], y[s:s + CHUNK]
        pc = np.mean(cc * cc)
        pn = np.mean((xx - cc) ** 2)
        if pc < 1.0 or pn < 1e-3:
            continue  # no speech or no noise in this chunk
        rows.append((10 * np.log10(pc / pn), si_sdr(cc, xx), si_sdr(cc, yy), stoi(cc, xx), stoi(cc, yy)))
        starts.append(s)
    fc, fx, fy, pause = pause_frames(c, x, y)
    residual = 10 * np.log10(fy[pause].sum() / max(fx[pause].sum(), 1e-20)) if pause.any() else float('nan')
    p = vad[1:]
    lab = vad_labels(clean, len(vad))[:-1]
    tpr = np.mean(p[lab == 1] > 0.5) if (lab == 1).any() else float('nan')
    tnr = np.mean(p[lab == 0] <= 0.5) if (lab == 0).any() else float('nan')
    return np.array(rows), residual, 0.5 * (tpr + tnr), (c, x, y, starts)


def bucket_of(snr):
    for b, (lo, hi) in enumerate(BUCKETS):
        if lo <= snr < hi:
            return b
    return None


def write_pictures(directory, rows, streams):
    """One PNG per input-SNR bucket: noisy, each output, clean, for the first
    chunk of that bucket."""
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    os.makedirs(directory, exist_ok=True)
    names = list(streams)
    c, x, _, starts = streams[names[0]]
    done = set()
    for k, row in enumerate(rows):
        b = bucket_of(row[0])
        if b is None or b in done:
            continue
        done.add(b)
        s = starts[k]
        panels = [('noisy (%.1f dB SNR)' % row[0], x[s:s + CHUNK])]
        panels += [(os.path.basename(m), streams[m][2][s:s + CHUNK]) for m in names]
        panels.append(('clean', c[s:s + CHUNK]))
        fig, axes = plt.subplots(len(panels), 1, figsize=(10, 2.2 * len(panels)), sharex=True)
        for ax, (title, sig) in zip(axes, panels):
            ax.specgram(sig / 32768.0, NFFT=960, Fs=48000, noverlap=480, vmin=-150, vmax=-20, cmap='magma')
            ax.set_title(title, fontsize=9)
            ax.set_ylabel('Hz')
        axes[-1].set_xlabel('s')
        fig.tight_layout()
        path = os.path.join(directory, 'snr_%d.png' % CENTRES[b])
        fig.savefig(path, dpi=80)
        plt.close(fig)
        print('wrote', path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--lib', required=True)
    ap.add_argument('--noisy', required=True)
    ap.add_argument('--clean', required=True)
    ap.add_argument('--model', nargs='*', default=['builtin'])
    ap.add_argument('--report')
    ap.add_argument('--pictures', help='directory for spectrogram pictures')
    ap.add_argument('--seconds', type=float, default=0, help='use only the first SECONDS of the streams')
    args = ap.parse_args()
    lib = ctypes.CDLL(os.path.abspath(args.lib))
    noisy, clean = read(args.noisy), read(args.clean)
    n = min(len(noisy), len(clean))
    if args.seconds > 0:
        n = min(n, int(args.seconds * 48000))
    noisy, clean = noisy[:n], clean[:n]
    lines = ['| model | chunks | SI-SDR in (dB) | SI-SDR out (dB) | improvement (dB) | ' +
             ' | '.join('impr. %d dB' % c for c in CENTRES) + ' | impr. 0-10 dB | STOI in | STOI out | ' +
             ' | '.join('STOI %d dB' % c for c in CENTRES) + ' | pause residual (dB) | VAD bal. acc. |',
             '|' + '---|' * (10 + 2 * len(BUCKETS))]
    results = {}
    streams = {}
    for m in args.model:
        if m.endswith('.wav'):
            # A stream already processed elsewhere (e.g. the oracle stream of
            # quelnix-mkfeatures); it has the library's delay and no VAD.
            out = read(m)[:n]
            out = np.concatenate([out, np.zeros(n - len(out))])
            vad = np.zeros(n // FRAME, np.float32)
        else:
            out, vad = run_model(lib, m, noisy)
        rows, residual, bacc, stream = measure(noisy, clean, out, vad)
        if args.pictures:
            # Three streams of float64 per model: kept only to be drawn.
            streams[m] = stream
        imp = rows[:, 2] - rows[:, 1]
        per = []
        per_stoi = []
        for lo, hi in BUCKETS:
            sel = (rows[:, 0] >= lo) & (rows[:, 0] < hi)
            per.append('%.2f (%d)' % (imp[sel].mean(), sel.sum()) if sel.any() else '-')
            per_stoi.append('%.4f → %.4f' % (rows[sel, 3].mean(), rows[sel, 4].mean()) if sel.any() else '-')
        mid = np.isin([bucket_of(r) for r in rows[:, 0]], SUMMARY)
        results[m] = imp.mean()
        lines.append('| %s | %d | %.2f | %.2f | %.2f | %s | %.3f | %.3f | %.3f | %s | %.1f | %.3f |' % (
            os.path.basename(m), len(rows), rows[:, 1].mean(), rows[:, 2].mean(), imp.mean(), ' | '.join(per),
            imp[mid].mean() if mid.any() else float('nan'),
            rows[:, 3].mean(), rows[:, 4].mean(), ' | '.join(per_stoi), residual, bacc))
    text = '\n'.join(lines) + '\n'
    print(text)
    if args.pictures:
        write_pictures(args.pictures, rows, streams)
    if args.report:
        with open(args.report, 'w') as f:
            f.write('# Validation of the denoising model\n\n')
            f.write('Noisy stream: %s, %.1f s.\n\n' % (os.path.basename(args.noisy), n / 48000.0))
            f.write(text)
    return results


if __name__ == '__main__':
    main()
