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
  5. synthesise extra speech with espeak-ng (varied voices, rates and
     pitches), flite and festival (every installed voice);
  6. make augmented copies of training utterances (sox: pitch and formants
     shifted by up to 5 semitones, upward at least as often as downward,
     tempo 0.85-1.2, equaliser bands, and for some a loud, compressed and
     overdriven form with peaks near full scale);
  7. write CACHE/speech.tsv and CACHE/noise.tsv, the manifests read by
     quelnix-mkfeatures, with a deterministic train/validation split; each
     speech row also gives how far the recording's own background lies below
     its loud frames (floor_gap_db), so that noisy recordings can be kept
     out of the clean targets.

Sources whose split is "heldout" are converted but never trained on: they
are the evaluation material of train/heldout.py.

Usage: train/prepare_data.py [--cache DIR] [--jobs N] [--espeak N] [--flite N] [--festival N]
                             [--sources FILE]
The cache defaults to $QUELNIX_TRAIN_CACHE or ~/.cache/quelnix-train.
"""

import argparse
import fnmatch
import hashlib
import math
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
# Speech sources of the in-domain evaluation stream (see main).
IN_DOMAIN_SPEECH = ('festvox-ru', 'tuxpaint-stamps-default', 'ktuberling-data', 'qabcs-data', 'gcin-voice', 'kajongg',
                    'espeak')
IN_DOMAIN_NOISE = ('supertuxkart-data', 'widelands-data', 'wesnoth-1.16-music', 'wesnoth-1.16-data', 'scorched3d-data',
                   'lincity-ng-data', 'searchandrescue-data', 'torcs-data', 'sonic-pi-samples', 'qabcs-data',
                   'minetest-data', 'tuxfootball')
# Share of synthetic utterances given one augmented copy.
SYNTHETIC_AUGMENT = 0.3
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
            cols = line.split('\t')
            role, pkg, inc, exc, group, split, weight, kind = cols[:8]
            rows.append(dict(role=role, package=pkg, include=inc.split(','),
                             exclude=[] if exc == '-' else exc.split(','), group=group,
                             split=split, weight=float(weight), kind=kind,
                             augment=float(cols[8]) if len(cols) > 8 else 0.0))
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


def archive_patterns(sources, pkg):
    """Archives (zip, pk3) named by include patterns ARCHIVE!MEMBER."""
    return sorted({p.split('!')[0] for s in sources if s['package'] == pkg for p in s['include'] if '!' in p})


def unpack(cache, debdir, pkg, archives=()):
    """Unpacks the audio of a package; each archive matching one of
    `archives` is unpacked too, its audio members into ARCHIVE.d/."""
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
           % (os.path.join(debdir, debs[-1]), dest, ' '.join("'%s'" % e for e in AUDIO_EXT + tuple(archives))))
    subprocess.run(cmd, shell=True, check=True)
    for d, _, files in os.walk(dest):
        for n in files:
            full = os.path.join(d, n)
            if any(fnmatch.fnmatch('/' + os.path.relpath(full, dest), p) for p in archives):
                log('unpack', os.path.relpath(full, dest))
                subprocess.run(['unzip', '-qq', '-o', full] + list(AUDIO_EXT) + ['-d', full + '.d'],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                os.remove(full)
    open(stamp, 'w').close()
    return dest


def select_files(root, src):
    include = [p.replace('!', '.d/') for p in src['include']]
    out = []
    for d, _, files in os.walk(root):
        for n in files:
            full = os.path.join(d, n)
            rel = '/' + os.path.relpath(full, root)
            if not any(fnmatch.fnmatch(rel, p) for p in include):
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


def to_48k(tmp, out):
    """Peak-normalises and trims a synthesised file into the speech format."""
    r = subprocess.run(['sox', '-V1', tmp, '-e', 'floating-point', '-b', '32', out + '.tmp.wav', 'remix', '-',
                        'norm', '-3', 'silence', '1', '0.02', '-45d', 'reverse', 'silence', '1', '0.02',
                        '-45d', 'reverse', 'rate', '-v', '48000'], capture_output=True)
    if os.path.exists(tmp):
        os.remove(tmp)
    if r.returncode != 0:
        return None
    os.replace(out + '.tmp.wav', out)
    return out


def engine_job(job):
    out, cmd, stdin = job
    if os.path.exists(out):
        return out
    r = subprocess.run(cmd, input=stdin, capture_output=True, timeout=120)
    if r.returncode != 0 or not os.path.exists(out + '.raw.wav'):
        return None
    return to_48k(out + '.raw.wav', out)


# Festival voices with their language and recorded rate.
FESTIVAL_VOICES = [('kal_diphone', 'en', 16000), ('ked_diphone', 'en', 16000), ('lp_diphone', 'it', 16000),
                   ('pc_diphone', 'it', 16000), ('upc_ca_ona_hts', 'ca', 16000),
                   ('suo_fi_lj_diphone', 'fi', 22050), ('hy_fi_mv_diphone', 'fi', 22050),
                   ('cmu_us_slt_arctic_hts', 'en', 32000)]
FLITE_VOICES = ['kal16', 'awb', 'rms', 'slt']


def synth_other(cache, flite_count, festival_count, jobs, rng):
    """Speech from flite and festival voices (those installed), with random
    speaking rate and, for flite, mean pitch."""
    sents = espeak_sentences()
    outdir = os.path.join(cache, 'speech', 'synth')
    os.makedirs(outdir, exist_ok=True)
    todo, meta = [], []
    if subprocess.run(['which', 'flite'], capture_output=True).returncode == 0:
        for i in range(flite_count):
            v = FLITE_VOICES[i % len(FLITE_VOICES)]
            out = os.path.join(outdir, 'fl_%05d.wav' % i)
            cmd = ['flite', '-voice', v, '--setf', 'duration_stretch=%.2f' % rng.uniform(0.8, 1.25),
                   '--setf', 'int_f0_target_mean=%d' % rng.randint(80, 200), '-t',
                   ' '.join(rng.choice(sents) for _ in range(rng.randint(1, 2))), '-o', out + '.raw.wav']
            todo.append((out, cmd, None))
            meta.append(('flite/' + v, 16000))
    if subprocess.run(['which', 'text2wave'], capture_output=True).returncode == 0:
        have = [v for v in FESTIVAL_VOICES
                if any(os.path.isdir(os.path.join(d, v[0])) for d in
                       [os.path.join('/usr/share/festival/voices', x) for x in
                        (os.listdir('/usr/share/festival/voices') if os.path.isdir('/usr/share/festival/voices')
                         else [])])]
        for i in range(festival_count if have else 0):
            v, _, rate = have[i % len(have)]
            out = os.path.join(outdir, 'fe_%05d.wav' % i)
            cmd = ['text2wave', '-eval', '(voice_%s)' % v, '-eval',
                   "(Parameter.set 'Duration_Stretch %.2f)" % rng.uniform(0.8, 1.25), '-o', out + '.raw.wav']
            text = ' '.join(rng.choice(sents) for _ in range(rng.randint(1, 2)))
            todo.append((out, cmd, text.encode('latin-1', 'replace')))
            meta.append(('festival/' + v, rate))
    with ThreadPoolExecutor(jobs) as ex:
        done = list(ex.map(engine_job, todo))
    rows = []
    for (group, rate), out in zip(meta, done):
        if out:
            n = len(read_wav(out)) / 48000.0
            if 1.0 <= n <= 20.0:
                rows.append((out, 'speech', split_of(group), group, rate, n, 0.6, 'synthetic'))
    return rows


def augment_chain(rng):
    """A random sox effect chain: pitch and formants shifted together by 1-5
    semitones (upward in 60 % of the copies), tempo 0.85-1.2, one to three
    equaliser bands of +-9 dB, and in 40 % of the copies a loud voice:
    compression and overdrive driving the peaks toward full scale."""
    cents = int(rng.uniform(100, 500)) * (1 if rng.random() < 0.6 else -1)
    fx = ['pitch', str(cents)]
    if rng.random() < 0.7:
        fx += ['tempo', '-s', '%.3f' % rng.uniform(0.85, 1.2)]
    for _ in range(rng.randint(1, 3)):
        fx += ['equalizer', '%.0f' % math.exp(rng.uniform(math.log(150), math.log(9000))),
               '%.2fq' % rng.uniform(0.5, 2.0), '%.1f' % rng.uniform(-9, 9)]
    loud = rng.random() < 0.4
    if loud:
        fx += ['compand', '0.003,0.08', '6:-70,-70,-30,-12,0,-4', '0', '-90', '0.01',
               'overdrive', '%.0f' % rng.uniform(3, 18), '%.0f' % rng.uniform(0, 30)]
    fx += ['norm', '%.1f' % (rng.uniform(-1.0, -0.1) if loud else -3.0)]
    return fx, cents, loud


def augment_job(job):
    src, dst, fx = job
    if os.path.exists(dst):
        return dst
    r = subprocess.run(['sox', '-V1', src, '-e', 'floating-point', '-b', '32', dst + '.tmp.wav'] + fx +
                       ['rate', '-v', '48000'], capture_output=True)
    if r.returncode != 0:
        return None
    os.replace(dst + '.tmp.wav', dst)
    return dst


def augment(cache, rows, factors, jobs, seed):
    """Augmented copies of training utterances: factors[group prefix] copies
    each (a fraction gives one copy to that share of the utterances)."""
    outdir = os.path.join(cache, 'speech', 'augmented')
    os.makedirs(outdir, exist_ok=True)
    todo, meta = [], []
    for r in rows:
        if r[2] != 'train':
            continue
        f = factors(r)
        if f <= 0:
            continue
        rng = random.Random('%d/aug/%s' % (seed, r[0]))
        copies = int(f) + (1 if rng.random() < f - int(f) else 0)
        for k in range(copies):
            fx, cents, loud = augment_chain(rng)
            key = hashlib.sha1(('%s/%d' % (r[0], k)).encode()).hexdigest()[:16]
            todo.append((r[0], os.path.join(outdir, key + '.wav'), fx))
            meta.append((r, '%s+aug%+d%s' % (r[7], cents // 100, 'loud' if loud else '')))
    with ThreadPoolExecutor(jobs) as ex:
        done = list(ex.map(augment_job, todo))
    out = []
    for (r, kind), dst in zip(meta, done):
        if dst:
            n = os.path.getsize(dst) / 4.0 / 48000.0
            out.append((dst, 'speech', 'train', r[3], r[4], n, r[6], kind.split('+')[0] + '+aug'))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--cache', default=os.environ.get('QUELNIX_TRAIN_CACHE',
                                                      os.path.expanduser('~/.cache/quelnix-train')))
    ap.add_argument('--sources', default=os.path.join(HERE, 'sources.tsv'))
    ap.add_argument('--jobs', type=int, default=6)
    ap.add_argument('--espeak', type=int, default=1500, help='number of synthesised utterances')
    ap.add_argument('--flite', type=int, default=500, help='number of flite utterances')
    ap.add_argument('--festival', type=int, default=500, help='number of festival utterances')
    ap.add_argument('--seed', type=int, default=1)
    args = ap.parse_args()
    cache = os.path.abspath(args.cache)
    os.makedirs(cache, exist_ok=True)
    sources = read_sources(args.sources)
    debdir = download(cache, sorted({s['package'] for s in sources}))
    augment_of = {}

    speech_rows, noise_rows = [], []
    for src in sources:
        root = unpack(cache, debdir, src['package'], archive_patterns(sources, src['package']))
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
                split = 'heldout' if src['split'] == 'heldout' else split_of(key)
                noise_rows.append((dst, 'noise', split, src['package'] + '/' + group_of(rel, src['group']),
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
                split = 'heldout' if src['split'] == 'heldout' else split_of(key)
                rows.append([name, 'speech', split, src['package'] + '/' + g, rate, n,
                             src['weight'], src['kind']])
                augment_of[name] = src['augment']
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
    log('synthesise speech (flite, festival)')
    speech_rows += synth_other(cache, args.flite, args.festival, args.jobs, random.Random(args.seed + 1))
    log('augment speech')
    speech_rows += augment(cache, speech_rows,
                           lambda r: augment_of.get(r[0], SYNTHETIC_AUGMENT if r[7] == 'synthetic' else 0.0),
                           args.jobs, args.seed)

    with ThreadPoolExecutor(args.jobs) as ex:
        gaps = list(ex.map(floor_gap_db, [r[0] for r in speech_rows]))
    speech_rows = [r + (g,) for r, g in zip(speech_rows, gaps)]
    header = '# path\trole\tsplit\tgroup\toriginal_rate\tseconds\tweight\tkind'
    # The in-domain evaluation stream keeps the validation material of the
    # sources trained on before whole sources were held out, so that its
    # figures compare with earlier models: their speech rows only, and held-out
    # noise files back in the split their name gives them.
    indomain_speech = [r for r in speech_rows if r[2] == 'val' and r[3].split('/')[0] in IN_DOMAIN_SPEECH]
    indomain_noise = []
    for r in noise_rows:
        if r[3].split('/')[0] not in IN_DOMAIN_NOISE:
            continue
        if r[2] == 'heldout':
            pkg = r[3].split('/')[0]
            rel = r[0].split(os.path.join('conv', 'noise', pkg), 1)[1]
            ext = [e for e in ('.wav', '.ogg', '.flac') if os.path.exists(os.path.join(cache, 'raw', pkg) +
                                                                           rel[:-4] + e)]
            r = r[:2] + (split_of(pkg + rel[:-4] + (ext[0] if ext else '.wav')),) + r[3:]
        indomain_noise.append(r)
    for name, rows, extra in (('speech.tsv', speech_rows, '\tfloor_gap_db'), ('noise.tsv', noise_rows, ''),
                              ('speech_indomain.tsv', indomain_speech, '\tfloor_gap_db'),
                              ('noise_indomain.tsv', indomain_noise, '')):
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
