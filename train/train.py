#!/usr/bin/python3
"""Train the denoising network on feature files made by quelnix-mkfeatures.

Usage: train/train.py --train A.f32 [B.f32 ...] --val V.f32 --out DIR [--hours H] [--steps N]
                      [--init MODEL.qxm] [--anneal-hours A]

--init starts a new run (DIR without last.pt) from the float weights of a
model file, such as the committed models/quelnix.qxm (which holds the
averaged weights of its run); the optimiser starts afresh.

Frames flagged silent are dropped (they skip the network at run time), the
rest are cut into sequences of --seq frames. Checkpoints go to DIR/last.pt
(resumed automatically) and DIR/best.pt (lowest validation loss); the log of
training and validation loss and of the throughput is DIR/log.tsv.
"""

import argparse
import math
import os
import sys
import time

os.environ.setdefault('OPENBLAS_NUM_THREADS', '6')
os.environ.setdefault('OMP_NUM_THREADS', '1')

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from export import model_from_blob  # noqa: E402
from model import BANDS, FEATURES, Denoiser  # noqa: E402

RECORD = FEATURES + BANDS + 2
DCT_SCALE = 0.30151134457776363  # the library's scale of its band DCT


def load_features(paths):
    """Returns the non-silent frames of all files as float32 [N, 98], and
    the indices of the frames that follow a silent stretch or begin a file
    (where a stream of digital silence, or a stream itself, starts speaking
    or making noise)."""
    maps, total, onsets = [], 0, []
    for p in paths:
        head = np.fromfile(p, dtype=np.uint8, count=64)
        if len(head) < 64 or head[:7].tobytes() != b'QXFEAT1':
            raise SystemExit('%s: not a feature file' % p)
        rec = int(head[8:12].view(np.int32)[0])
        if rec != RECORD:
            raise SystemExit('%s: records of %d values, expected %d' % (p, rec, RECORD))
        n = (os.path.getsize(p) - 64) // (4 * RECORD)
        data = np.memmap(p, dtype=np.float32, mode='r', offset=64, shape=(n, RECORD))
        keep = np.flatnonzero(data[:, RECORD - 1] == 0.0)
        maps.append((data, keep))
        onsets.append(total + np.flatnonzero(np.diff(keep, prepend=-2) > 1))
        total += len(keep)
    # Filled file by file, so that memory holds the result and one file.
    out = np.empty((total, RECORD - 1), np.float32)
    pos = 0
    for data, keep in maps:
        for i in range(0, len(keep), 1 << 20):
            k = keep[i:i + (1 << 20)]
            out[pos:pos + len(k)] = data[k, :RECORD - 1]
            pos += len(k)
    return out, np.concatenate(onsets)


def inverse_dct(f):
    """[B, T, 32] scaled band DCT (the library's feature form) -> band values."""
    j = torch.arange(BANDS, dtype=torch.float64)
    c = torch.cos((j[None, :] + 0.5) * j[:, None] * math.pi / BANDS)
    c[0] *= math.sqrt(0.5)
    return (f.double() @ c / (DCT_SCALE * BANDS / 2)).float()


def held(x):
    """The values of the frame before each record (the held frame the
    record's target gains belong to); the first record keeps its own."""
    return torch.cat([x[:, :1], x[:, :-1]], 1)


def comb_fidelity(g, rho):
    """The library's comb filter adds the pitch-delayed spectrum P, scaled to
    the band's energy, with weight f(g, rho) and restores the band energy.
    For a band X with correlation rho to P the result is
    k * (X + f * P) with k = 1 / sqrt(1 + f^2 + 2 f rho), whose projection on
    X is c = (1 + f rho) / sqrt(1 + f^2 + 2 f rho) of its energy."""
    a = rho * rho
    b = g * g
    q = ((1 - b) * a / ((1 - a) * b + 0.001)).clamp(0, 1)
    f = torch.where(rho > g, torch.ones_like(g), torch.sqrt(q + 1e-8))
    return (1 + f * rho) / torch.sqrt(1 + f * f + 2 * f * rho)


def band_energy(f):
    """Energy of the held band of each record, from the features' log10
    band energies (band DCT)."""
    offset = torch.zeros(BANDS)
    offset[0], offset[1] = 12.0, 4.0
    return held(torch.pow(10.0, inverse_dct(f[:, :, :BANDS] + offset).double()).float())


def sdr_term(g, tg, f, e):
    """Mean over sequences of log10(distortion / speech energy) at the
    output of the gain stage: band gain g applied after the comb filter, to
    a held band of energy e whose speech part is t * X, leaves an error of
    e * (g^2 + t^2 - 2 g t c) with c the comb filter's fidelity (pitch
    correlations from the features, as the band DCT)."""
    rho = held(inverse_dct(f[:, :, BANDS:2 * BANDS]).clamp(-1, 1))
    m = (tg >= 0).float()
    t = tg.clamp(min=0)
    err = ((g * g + t * t - 2 * g * t * comb_fidelity(g, rho)) * e * m).sum((1, 2))
    ref = (t * t * e * m).sum((1, 2))
    return torch.log10(err / (ref + 1e-3) + 1e-3).mean()


def pause_term(g, tg, tv, e, guard=0, skip=0):
    """log10(noise left / noise in) over the frames without voice of the
    whole batch: the noise a listener hears in pauses, dominated by its
    loudest bands and pauses. The noise part of a band is e * (1 - t^2)
    with t its ideal gain, so that the fading tail of a word, which counts
    as a pause for the voice label, is not pushed down. Pooled over the
    batch, as the evaluation pools a stream, so that the near-silent gaps
    of clean speech weigh nothing (per sequence they would count as much as
    loud noise, and the network learns to close its gains at every word
    edge). Floored at -30 dB, where the ideal gains leave it. Frames
    within `guard` frames of voice are left out: a word's onset and fading
    tail, which the network cannot tell from noise in time. The first
    `skip` frames of each sequence are left out too: the network starts them
    from its initial state, as it meets a stream after digital silence, and
    the term there teaches it to close its gains before it has heard
    whether speech begins."""
    t = tg.clamp(min=0)
    pause = (tv == 0).float()
    if skip > 0:
        pause[:, :skip] = 0
    if guard > 0:
        voice = (tv > 0).float().transpose(1, 2)
        near = torch.nn.functional.max_pool1d(voice, 2 * guard + 1, stride=1, padding=guard)
        pause = pause * (1 - near.transpose(1, 2))
    n = e * (1 - t * t).clamp(min=0) * (tg >= 0).float() * pause
    ref = n.sum()
    if ref <= 0:
        return g.sum() * 0.0
    return torch.log10((g * g * n).sum() / ref + 1e-3)


def after_pause(tv, frames):
    """1 for the voiced frames with a frame without voice among the `frames`
    before them: the start of a word and its first syllables."""
    quiet = (tv == 0).float().transpose(1, 2)
    recent = torch.nn.functional.max_pool1d(torch.nn.functional.pad(quiet, (frames, 0)), frames, stride=1)
    return (tv > 0).float() * recent[:, :, :tv.shape[1]].transpose(1, 2)


def before_pause(tv, frames):
    """1 for the voiced frames with a frame without voice among the `frames`
    after them: the fading end of a word."""
    return after_pause(tv.flip(1), frames).flip(1)


def loss_terms(g, v, tg, tv, under=1.0, pause=1.0, onset=1.0, onset_frames=0, tail=1.0):
    """Masked gain loss (square-rooted gains, squared plus fourth-power error,
    weighted by `under` where the gain is below its target, i.e. where speech
    is suppressed, `under * onset` where that happens within `onset_frames`
    frames after a pause, `under * tail` within as many frames before one,
    and by `pause` where it is above its target in a frame without voice,
    i.e. where noise leaks through a pause) and masked, class-balanced
    binary cross-entropy of the voice activity."""
    valid = (tg >= 0).float()
    d = torch.sqrt(g + 1e-8) - torch.sqrt(tg.clamp(min=0) + 1e-8)
    over = torch.where(tv == 0, pause, 1.0).expand_as(d)
    low = under
    if onset != 1.0 and onset_frames > 0:
        low = low * (1.0 + (onset - 1.0) * after_pause(tv, onset_frames)).expand_as(d)
    if tail != 1.0 and onset_frames > 0:
        low = low * (1.0 + (tail - 1.0) * before_pause(tv, onset_frames)).expand_as(d)
    w = valid * torch.where(d < 0, low, over)
    lg = ((d * d + 4.0 * d ** 4) * w).sum() / valid.sum().clamp(min=1)
    mv = (tv >= 0).float()
    tvc = tv.clamp(min=0)
    pos = (mv * tvc).sum().clamp(min=1)
    neg = (mv * (1 - tvc)).sum().clamp(min=1)
    w = mv * (tvc * 0.5 / pos + (1 - tvc) * 0.5 / neg)
    vc = v.clamp(1e-6, 1 - 1e-6)
    lv = -(w * (tvc * torch.log(vc) + (1 - tvc) * torch.log(1 - vc))).sum()
    return lg, lv


def batches(data, seq, batch, rng, onsets=None, onset_share=0.0):
    """Random sequences of seq frames from the frame array; a share
    onset_share of them start at one of the frames in onsets, so that the
    network, starting from its initial state, learns to pass speech that
    begins a stream at once."""
    n = len(data) - seq
    if onsets is not None:
        onsets = onsets[onsets < n]
    at_onset = int(round(batch * onset_share)) if onsets is not None and len(onsets) else 0
    while True:
        starts = rng.integers(0, n, batch)
        if at_onset:
            starts[:at_onset] = onsets[rng.integers(0, len(onsets), at_onset)]
        idx = starts[:, None] + np.arange(seq)[None, :]
        yield torch.from_numpy(data[idx])


def evaluate(model, data, seq):
    model.eval()
    total_g = total_v = 0.0
    count = 0
    with torch.no_grad():
        starts = np.arange(0, len(data) - seq, seq)
        for i in range(0, len(starts), 64):
            idx = starts[i:i + 64, None] + np.arange(seq)[None, :]
            b = torch.from_numpy(data[idx])
            g, v, _ = model(b[:, :, :FEATURES])
            lg, lv = loss_terms(g, v, b[:, :, FEATURES:FEATURES + BANDS], b[:, :, FEATURES + BANDS:])
            total_g += lg.item() * len(idx)
            total_v += lv.item() * len(idx)
            count += len(idx)
    model.train()
    return total_g / max(count, 1), total_v / max(count, 1)


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--train', nargs='+', required=True)
    ap.add_argument('--val', nargs='+', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--seq', type=int, default=200)
    ap.add_argument('--batch', type=int, default=32)
    ap.add_argument('--lr', type=float, default=1e-3)
    ap.add_argument('--steps', type=int, default=1000000)
    ap.add_argument('--hours', type=float, default=0.0, help='stop after this much wall time (0: no limit)')
    ap.add_argument('--anneal', type=int, default=0,
                    help='lower the learning rate linearly to 1/20 over the last ANNEAL steps before --steps')
    ap.add_argument('--anneal-hours', type=float, default=0.0,
                    help='with --hours: lower the learning rate linearly to 1/20 over the last ANNEAL_HOURS '
                         'of the wall time')
    ap.add_argument('--init', help='model file (.qxm) whose float weights start a new run')
    ap.add_argument('--eval-every', type=int, default=250)
    ap.add_argument('--threads', type=int, default=1)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--under', type=float, default=1.0,
                    help='loss weight of gains below their target (speech suppressed)')
    ap.add_argument('--pause', type=float, default=1.0,
                    help='loss weight of gains above their target in frames without voice (noise left in pauses)')
    ap.add_argument('--onsets', type=float, default=0.0,
                    help='share of the sequences of a batch that start after a silent stretch (a stream that '
                         'starts speaking at once)')
    ap.add_argument('--pause-energy', type=float, default=0.0,
                    help='weight of the pause term (log10 of the noise left in frames without voice)')
    ap.add_argument('--pause-guard', type=int, default=0,
                    help='leave the frames within this many frames of voice out of the pause term')
    ap.add_argument('--pause-skip', type=int, default=0,
                    help='leave the first this many frames of each sequence out of the pause term')
    ap.add_argument('--onset-under', type=float, default=1.0,
                    help='factor on the --under weight in the first --onset-frames voiced frames after a frame '
                         'without voice (speech suppressed at the start of a word)')
    ap.add_argument('--onset-frames', type=int, default=20)
    ap.add_argument('--tail-under', type=float, default=1.0,
                    help='factor on the --under weight in the last --onset-frames voiced frames before a frame '
                         'without voice (the fading end of a word suppressed)')
    ap.add_argument('--vad-weight', type=float, default=0.1,
                    help='weight of the voice-activity cross-entropy')
    ap.add_argument('--ema', type=float, default=0.0,
                    help='keep an exponential moving average of the weights with this decay; '
                         'validation and best.pt use the average')
    ap.add_argument('--sdr', type=float, default=0.0,
                    help='weight of the distortion term at the output of the gain stage '
                         '(log10 of distortion to speech energy)')
    return ap.parse_args()


def learning_rate(args, step, start):
    """The rate of a step: 1 / (1 + step / 4000) of --lr, lowered linearly to
    1/20 over the last --anneal steps or --anneal-hours."""
    lr = args.lr / (1.0 + step / 4000.0)
    if args.anneal > 0 and step > args.steps - args.anneal:
        lr *= max(0.05, (args.steps - step) / args.anneal)
    if args.anneal_hours > 0 and args.hours > 0:
        left = args.hours * 3600 - (time.time() - start)
        lr *= min(1.0, max(0.05, left / (args.anneal_hours * 3600)))
    return lr


def start_run(args, last):
    """The network, optimiser, step, best validation loss, random generator
    and weight average of a run: resumed from last.pt, or new (from --init
    or at random)."""
    model = Denoiser()
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, betas=(0.8, 0.98), weight_decay=1e-4)
    step, best = 0, float('inf')
    rng = np.random.default_rng(args.seed)
    avg = None
    if os.path.exists(last):
        ck = torch.load(last)
        model.load_state_dict(ck['model'])
        opt.load_state_dict(ck['opt'])
        step, best = ck['step'], ck['best']
        if args.ema > 0 and 'ema' in ck:
            avg = Denoiser()
            avg.load_state_dict(ck['ema'])
        rng = np.random.default_rng([args.seed, step])
        torch.manual_seed(args.seed + step)
        print('resumed at step %d (best validation loss %.5f)' % (step, best), flush=True)
    elif args.init:
        with open(args.init, 'rb') as f:
            model.load_state_dict(model_from_blob(f.read()).state_dict())
        print('initialised from %s' % args.init, flush=True)
    if args.ema > 0 and avg is None:
        avg = Denoiser()
        avg.load_state_dict(model.state_dict())
    return model, opt, step, best, rng, avg


def train_step(args, model, opt, avg, b):
    """One optimiser step on batch b; returns the gain and voice-activity
    losses."""
    g, v, _ = model(b[:, :, :FEATURES])
    tg, tv = b[:, :, FEATURES:FEATURES + BANDS], b[:, :, FEATURES + BANDS:]
    lg, lv = loss_terms(g, v, tg, tv, args.under, args.pause, args.onset_under, args.onset_frames,
                        args.tail_under)
    loss = lg + args.vad_weight * lv
    if args.sdr or args.pause_energy:
        e = band_energy(b[:, :, :FEATURES])
    if args.sdr:
        loss = loss + args.sdr * sdr_term(g, tg, b[:, :, :FEATURES], e)
    if args.pause_energy:
        loss = loss + args.pause_energy * pause_term(g, tg, tv, e, args.pause_guard, args.pause_skip)
    opt.zero_grad()
    loss.backward()
    torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
    opt.step()
    if avg is not None:
        with torch.no_grad():
            for pa, pm in zip(avg.parameters(), model.parameters()):
                pa.mul_(args.ema).add_(pm, alpha=1.0 - args.ema)
    return lg.item(), lv.item()


def checkpoint(args, last, model, opt, avg, step, best):
    """Writes last.pt (through a temporary file, so that an interrupted write
    leaves the one before)."""
    ck = {'model': model.state_dict(), 'opt': opt.state_dict(), 'step': step, 'best': best}
    if avg is not None:
        ck['ema'] = avg.state_dict()
    torch.save(ck, last + '.tmp')
    os.replace(last + '.tmp', last)


def main():
    args = parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)
    last = os.path.join(args.out, 'last.pt')
    if os.path.exists(last) and torch.load(last)['step'] >= args.steps:
        print('%s is at step %d or past it' % (last, args.steps), flush=True)
        return
    train, onsets = load_features(args.train)
    val, _ = load_features(args.val)
    print('train frames %d, validation frames %d' % (len(train), len(val)), flush=True)
    model, opt, step, best, rng, avg = start_run(args, last)
    logf = open(os.path.join(args.out, 'log.tsv'), 'a')
    if step == 0:
        logf.write('step\ttrain_gain\ttrain_vad\tval_gain\tval_vad\tframes_per_s\tlr\n')
    gen = batches(train, args.seq, args.batch, rng, onsets, args.onsets)
    t0 = start = time.time()
    acc_g = acc_v = 0.0
    acc_n = frames = 0
    while step < args.steps:
        lr = learning_rate(args, step, start)
        for grp in opt.param_groups:
            grp['lr'] = lr
        b = next(gen)
        lg, lv = train_step(args, model, opt, avg, b)
        step += 1
        acc_g += lg
        acc_v += lv
        acc_n += 1
        frames += b.shape[0] * b.shape[1]
        done = args.hours > 0 and time.time() - start > args.hours * 3600
        if step % args.eval_every == 0 or done or step == args.steps:
            fps = frames / (time.time() - t0)
            judged = avg if avg is not None else model
            vg, vv = evaluate(judged, val, 400)
            line = '%d\t%.5f\t%.5f\t%.5f\t%.5f\t%.0f\t%.2e' % (step, acc_g / acc_n, acc_v / acc_n, vg, vv, fps, lr)
            print(line, flush=True)
            logf.write(line + '\n')
            logf.flush()
            vloss = vg + 0.1 * vv
            if vloss < best:
                best = vloss
                torch.save({'model': judged.state_dict(), 'step': step, 'val': vloss},
                           os.path.join(args.out, 'best.pt'))
            checkpoint(args, last, model, opt, avg, step, best)
            acc_g = acc_v = 0.0
            acc_n = frames = 0
            t0 = time.time()
        if done:
            break


if __name__ == '__main__':
    main()
