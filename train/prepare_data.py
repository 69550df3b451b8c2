#!/usr/bin/python3
"""Prepare the training audio from Debian packages.

Steps (each is skipped when its output already exists, so the command can be
re-run after an interruption):
  1. apt-get download every package named in sources.tsv into CACHE/debs;
  2. unpack only the audio files of each package into CACHE/raw/PACKAGE;
  3. convert every selected file to 48 kHz mono 32-bit float WAV with sox
     (speech: peak-normalised to -3 dBFS and trimmed of leading and trailing
     silence), recording its original sample rate;
  4. join short speech clips of one group (speaker, language or directory)
     into utterances of 3-10 s with gaps of 0.1-0.4 s;
  5. synthesise extra speech with espeak-ng (varied voices, rates and pitches);
  6. write CACHE/speech.tsv and CACHE/noise.tsv, the manifests read by
     quelnix-mkfeatures, with a deterministic train/validation split; each
     speech row also gives how far the recording's own background lies below
     its loud frames (floor_gap_db), so that noisy recordings can be kept
     out of the clean targets.

Usage: train/prepare_data.py [--cache DIR] [--jobs N] [--espeak N] [--sources FILE]
The cache defaults to $QUELNIX_TRAIN_CACHE or ~/.cache/quelnix-train.
"""

import argparse
import fnmatch
import hashlib
import os
import random
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.io.wavfile
import scipy.signal

AUDIO_EXT = ('*.wav', '*.ogg', '*.flac', '*.opus', '*.WAV', '*.OGG')
HERE = os.path.dirname(os.path.abspath(__file__))
VALIDATION_PERCENT = 10
# The library's input high-pass filter (numerator, denominator).
INPUT_HIGH_PASS = ([1.0, -2.0, 1.0], [1.0, -1.99599, 0.996])


def log(*a):
    print(*a, flush=True)


def stable_hash(text):
    return int(hashlib.sha1(text.encode('utf-8')).hexdigest()[:8], 16)


def split_of(key):
    return 'val' if stable_hash(key) % 100 < VALIDATION_PERCENT else 'train'


def read_sources(path):
    rows = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            role, pkg, inc, exc, group, split, weight, kind = line.split('\t')
            rows.append(dict(role=role, package=pkg, include=inc.split(','),
                             exclude=[] if exc == '-' else exc.split(','), group=group,
                             split=split, weight=float(weight), kind=kind))
    return rows


def download(cache, packages):
    debdir = os.path.join(cache, 'debs')
    os.makedirs(debdir, exist_ok=True)
    have = os.listdir(debdir)
    for pkg in packages:
        if any(n.startswith(pkg + '_') and n.endswith('.deb') for n in have):
            continue
        log('download', pkg)
        subprocess.run(['apt-get', 'download', pkg], cwd=debdir, check=True,
                       stdout=subprocess.DEVNULL)
    return debdir


def unpack(cache, debdir, pkg):
    dest = os.path.join(cache, 'raw', pkg)
    stamp = dest + '.done'
    if os.path.exists(stamp):
        return dest
    debs = sorted(n for n in os.listdir(debdir) if n.startswith(pkg + '_') and n.endswith('.deb'))
    if not debs:
        raise SystemExit('missing package file for ' + pkg)
    os.makedirs(dest, exist_ok=True)
    log('unpack', pkg)
    cmd = ('dpkg --fsys-tarfile "%s" | tar -x -C "%s" --wildcards %s 2>/dev/null || true'
           % (os.path.join(debdir, debs[-1]), dest, ' '.join("'%s'" % e for e in AUDIO_EXT)))
    subprocess.run(cmd, shell=True, check=True)
    open(stamp, 'w').close()
    return dest


def select_files(root, src):
    out = []
    for d, _, files in os.walk(root):
        for n in files:
            full = os.path.join(d, n)
            rel = '/' + os.path.relpath(full, root)
            if not any(fnmatch.fnmatch(rel, p) for p in src['include']):
                continue
            if any(fnmatch.fnmatch(rel, p) for p in src['exclude']):
                continue
            out.append(rel)
    return sorted(out)


def group_of(rel, rule):
    parts = rel.strip('/').split('/')
    if rule == 'dir':
        return '/'.join(parts[:-1])
    if rule == 'dir2':
        return '/'.join(parts[:-2])
    if rule == 'lang':
        m = re.search(r'_desc(?:_([A-Za-z]{2}))?\.[a-z]+$', rel)
        return (m.group(1) or 'en') if m else 'other'
    return 'all'


def original_rate(path):
    r = subprocess.run(['soxi', '-r', path], capture_output=True, text=True)
    return int(float(r.stdout.strip())) if r.returncode == 0 and r.stdout.strip() else 0


def convert(job):
    src, dst, role = job
    if os.path.exists(dst):
        return dst, original_rate(src)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    rate = original_rate(src)
    tmp = dst + '.tmp.wav'
    decoded = None
    inp = src
    if src.lower().endswith('.opus'):
        # sox reads no Opus; decode with opusdec when it is present.
        decoded = dst + '.dec.wav'
        if subprocess.run(['opusdec', '--quiet', src, decoded], capture_output=True).returncode != 0:
            return None, rate
        inp = decoded
        rate = rate or 48000
    effects = ['remix', '-']
    if role == 'speech':
        effects += ['norm', '-3', 'silence', '1', '0.02', '-45d', 'reverse', 'silence', '1', '0.02',
                    '-45d', 'reverse']
    effects += ['rate', '-v', '48000']
    r = subprocess.run(['sox', '-V1', inp, '-e', 'floating-point', '-b', '32', tmp] + effects,
                       capture_output=True)
    if decoded:
        os.remove(decoded)
    if r.returncode != 0:
        if os.path.exists(tmp):
            os.remove(tmp)
        return None, rate
    os.replace(tmp, dst)
    return dst, rate


def read_wav(path):
    _, data = scipy.io.wavfile.read(path)
    data = np.asarray(data, dtype=np.float32)
    if data.ndim > 1:
        data = data.mean(axis=1)
    return data


def write_wav(path, x):
    tmp = path + '.tmp'
    scipy.io.wavfile.write(tmp, 48000, np.asarray(x, dtype=np.float32))
    os.replace(tmp, path)


def floor_gap_db(path):
    """Level of the loud frames (95th percentile) over the quiet ones (3rd
    percentile) of a speech file, in 10 ms frames after the library's input
    high-pass; digital silence (the gaps between joined clips) is left out.
    A clean recording gives 50 dB and more, one with audible background
    hiss or hum 20-30 dB."""
    x = scipy.signal.lfilter(*INPUT_HIGH_PASS, read_wav(path).astype(np.float64))
    n = len(x) // 480
    e = (x[:n * 480].reshape(n, 480) ** 2).mean(axis=1)
    e = e[e > 1e-14]
    if len(e) < 20:
        return 0.0
    d = 10 * np.log10(e)
    return float(np.percentile(d, 95) - np.percentile(d, 3))


def join_group(outdir, tag, clips, rng):
    """clips: list of (path, rate). Joins them in order into 3-10 s utterances."""
    made = []
    cur, cur_len, cur_rate, idx = [], 0, 48000, 0
    target = rng.uniform(3.0, 10.0) * 48000

    def flush():
        nonlocal cur, cur_len, cur_rate, idx, target
        if cur and cur_len >= 1.0 * 48000:
            name = os.path.join(outdir, '%s_%04d.wav' % (tag, idx))
            if not os.path.exists(name):
                write_wav(name, np.concatenate(cur))
            made.append((name, cur_rate, cur_len / 48000.0))
            idx += 1
        cur, cur_len, cur_rate = [], 0, 48000
        target = rng.uniform(3.0, 10.0) * 48000

    for path, rate in clips:
        x = read_wav(path)
        if len(x) < 0.1 * 48000:
            continue
        if len(x) > 12 * 48000:
            x = x[:12 * 48000]
        if cur_len + len(x) > 10.5 * 48000 and cur:
            flush()
        if cur:
            gap = np.zeros(int(rng.uniform(0.1, 0.4) * 48000), np.float32)
            cur.append(gap)
            cur_len += len(gap)
        cur.append(x)
        cur_len += len(x)
        cur_rate = min(cur_rate, rate or 48000)
        if cur_len >= target:
            flush()
    flush()
    return made


def espeak_sentences():
    text = ''
    for name in ('GPL-3', 'GPL-2', 'LGPL-2.1', 'Apache-2.0', 'Artistic'):
        p = os.path.join('/usr/share/common-licenses', name)
        if os.path.exists(p):
            text += open(p, encoding='utf-8', errors='replace').read() + ' '
    text = re.sub(r'\s+', ' ', text)
    sents = [s.strip() for s in re.split(r'(?<=[.;:!?])\s', text)]
    return [s for s in sents if 40 <= len(s) <= 160 and not re.search(r'[<>/@_=]', s)]


def espeak_job(job):
    out, voice, speed, pitch, text = job
    if os.path.exists(out):
        return out
    tmp = out + '.22k.wav'
    r = subprocess.run(['espeak-ng', '-v', voice, '-s', str(speed), '-p', str(pitch), '-w', tmp, text],
                       capture_output=True)
    if r.returncode != 0:
        return None
    r = subprocess.run(['sox', '-V1', tmp, '-e', 'floating-point', '-b', '32', out + '.tmp.wav', 'remix', '-',
                        'norm', '-3', 'silence', '1', '0.02', '-45d', 'reverse', 'silence', '1', '0.02',
                        '-45d', 'reverse', 'rate', '-v', '48000'], capture_output=True)
    os.remove(tmp)
    if r.returncode != 0:
        return None
    os.replace(out + '.tmp.wav', out)
    return out


def synth_speech(cache, count, jobs, rng):
    if count <= 0 or subprocess.run(['which', 'espeak-ng'], capture_output=True).returncode != 0:
        return []
    outdir = os.path.join(cache, 'speech', 'espeak')
    os.makedirs(outdir, exist_ok=True)
    sents = espeak_sentences()
    voices = ['en-us', 'en', 'en-gb-x-rp', 'de', 'fr', 'es', 'it', 'ru', 'pl', 'nl', 'pt', 'cs', 'sv', 'fi',
              'el', 'tr', 'hu', 'ro']
    variants = ['', '+m1', '+m2', '+m3', '+m4', '+m5', '+m6', '+m7', '+f1', '+f2', '+f3', '+f4', '+f5',
                '+croak', '+klatt', '+klatt2']
    todo = []
    for i in range(count):
        v = rng.choice(voices) + rng.choice(variants)
        text = ' '.join(rng.choice(sents) for _ in range(rng.randint(1, 2)))
        todo.append((os.path.join(outdir, 'es_%05d.wav' % i), v, rng.randint(120, 220), rng.randint(20, 80),
                     text))
    with ThreadPoolExecutor(jobs) as ex:
        done = list(ex.map(espeak_job, todo))
    rows = []
    for job, out in zip(todo, done):
        if out:
            n = len(read_wav(out)) / 48000.0
            if 1.0 <= n <= 20.0:
                rows.append((out, 'speech', split_of('espeak/' + job[1]), 'espeak/' + job[1], 22050, n, 0.6,
                             'synthetic'))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--cache', default=os.environ.get('QUELNIX_TRAIN_CACHE',
                                                      os.path.expanduser('~/.cache/quelnix-train')))
    ap.add_argument('--sources', default=os.path.join(HERE, 'sources.tsv'))
    ap.add_argument('--jobs', type=int, default=6)
    ap.add_argument('--espeak', type=int, default=1500, help='number of synthesised utterances')
    ap.add_argument('--seed', type=int, default=1)
    args = ap.parse_args()
    cache = os.path.abspath(args.cache)
    os.makedirs(cache, exist_ok=True)
    sources = read_sources(args.sources)
    debdir = download(cache, sorted({s['package'] for s in sources}))

    speech_rows, noise_rows = [], []
    for src in sources:
        root = unpack(cache, debdir, src['package'])
        files = select_files(root, src)
        base = os.path.join(cache, 'conv', src['role'], src['package'])
        jobs = []
        for rel in files:
            dst = os.path.join(base, os.path.splitext(rel.strip('/'))[0] + '.wav')
            jobs.append((root + rel, dst, src['role']))
        log('convert %s %s: %d files' % (src['role'], src['package'], len(jobs)))
        with ThreadPoolExecutor(args.jobs) as ex:
            results = list(ex.map(convert, jobs))
        if src['role'] == 'noise':
            for rel, (dst, rate) in zip(files, results):
                if not dst:
                    continue
                n = os.path.getsize(dst) / 4.0 / 48000.0
                if n < 0.3:
                    continue
                key = src['package'] + rel if src['split'] == 'item' else \
                    src['package'] + '/' + group_of(rel, src['group'])
                noise_rows.append((dst, 'noise', split_of(key), src['package'] + '/' + group_of(rel, src['group']),
                                   rate, n, src['weight'], src['kind']))
            continue
        groups = {}
        for rel, (dst, rate) in zip(files, results):
            if dst:
                groups.setdefault(group_of(rel, src['group']), []).append((dst, rate))
        outdir = os.path.join(cache, 'speech', src['package'])
        os.makedirs(outdir, exist_ok=True)
        rows = []
        for g in sorted(groups):
            rng = random.Random('%d/%s/%s' % (args.seed, src['package'], g))
            tag = re.sub(r'[^A-Za-z0-9]+', '_', g).strip('_') or 'all'
            for name, rate, n in join_group(outdir, tag, groups[g], rng):
                key = src['package'] + '/' + (g if src['split'] == 'group' else os.path.basename(name))
                rows.append([name, 'speech', split_of(key), src['package'] + '/' + g, rate, n,
                             src['weight'], src['kind']])
        if src['split'] == 'group' and len(groups) > 1 and not any(r[2] == 'val' for r in rows):
            # Few groups: hold out the one with the smallest hash so that every
            # source appears in validation.
            held = min(groups, key=lambda g: stable_hash(src['package'] + '/' + g))
            for r in rows:
                if r[3] == src['package'] + '/' + held:
                    r[2] = 'val'
        speech_rows += [tuple(r) for r in rows]
    log('synthesise speech')
    speech_rows += synth_speech(cache, args.espeak, args.jobs, random.Random(args.seed))

    with ThreadPoolExecutor(args.jobs) as ex:
        gaps = list(ex.map(floor_gap_db, [r[0] for r in speech_rows]))
    speech_rows = [r + (g,) for r, g in zip(speech_rows, gaps)]
    header = '# path\trole\tsplit\tgroup\toriginal_rate\tseconds\tweight\tkind'
    for name, rows, extra in (('speech.tsv', speech_rows, '\tfloor_gap_db'), ('noise.tsv', noise_rows, '')):
        with open(os.path.join(cache, name), 'w', encoding='utf-8') as f:
            f.write(header + extra + '\n')
            for r in rows:
                f.write('%s\t%s\t%s\t%s\t%d\t%.3f\t%g\t%s' % r[:8] + ''.join('\t%.1f' % v for v in r[8:]) + '\n')
        hours = {}
        for r in rows:
            hours[r[2]] = hours.get(r[2], 0.0) + r[5] / 3600.0
        log('%s: %d files, %s' % (name, len(rows), ', '.join('%s %.2f h' % kv for kv in sorted(hours.items()))))


if __name__ == '__main__':
    sys.exit(main())
