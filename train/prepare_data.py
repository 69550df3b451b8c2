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
  7. pass copies of training speech and, independently, of training noise
     through real recording and transmission chains (resampling, telephone
     band, MP3, Opus, GSM, radio and PA: chain_steps);
  8. write CACHE/speech.tsv and CACHE/noise.tsv, the manifests read by
     quelnix-mkfeatures, with a deterministic train/validation split; each
     speech row also gives how far the recording's own background lies below
     its loud frames (floor_gap_db), so that noisy recordings can be kept
     out of the clean targets. These hold the sources of the stages up to
     the stage-21 model; CACHE/speech_chains.tsv and noise_chains.tsv add the
     sources since (NEW_SOURCES) and the chain copies.

Archives inside packages are unpacked by ARCHIVE!MEMBER patterns: zip files
(pk3) and QTBL resource tables (Flight of the Amazon Queen's queen.1c, whose
MPEG layer III members lame decodes).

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
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.io.wavfile
import scipy.signal

AUDIO_EXT = ('*.wav', '*.ogg', '*.flac', '*.opus', '*.WAV', '*.OGG', '*.ALS')
# Drascula's .ALS files are headerless unsigned 8-bit mono at 11.025 kHz.
ALS_INPUT = ['-t', 'raw', '-r', '11025', '-e', 'unsigned', '-b', '8', '-c', '1']
# Sample rates of an MPEG audio frame header: version bits -> rate index.
MPEG_RATES = {3: (44100, 48000, 32000), 2: (22050, 24000, 16000), 0: (11025, 12000, 8000)}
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
# Sources added after the stage-21 model: their training rows, and the
# signal-chain copies, are only in the manifests speech_chains.tsv and
# noise_chains.tsv, so that speech.tsv and noise.tsv hold the training rows
# the earlier stages were made from.
NEW_SOURCES = ('flight-of-the-amazon-queen',)
# Signal-chain copies per training utterance, by kind (none of noisy
# recordings or of the augmented copies), and per training noise file.
SPEECH_CHAINS = {'real': 0.35, 'acted': 0.35, 'studio': 0.35, 'synthetic': 0.15}
NOISE_CHAINS = 0.3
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
    """Archives (zip, pk3, QTBL) named by include patterns ARCHIVE!MEMBER."""
    return sorted({p.split('!')[0] for s in sources if s['package'] == pkg for p in s['include'] if '!' in p})


def member_patterns(sources, pkg):
    """The MEMBER halves of those patterns."""
    return sorted({p.split('!')[1] for s in sources if s['package'] == pkg for p in s['include'] if '!' in p})


def qtbl_entries(data):
    """(name, offset, size) of the entries of a QTBL resource table: the
    magic, a version string, at byte 13 a 16-bit big-endian entry count, then
    from byte 15 21-byte entries (12-byte name, bundle byte, 32-bit
    big-endian offset and size)."""
    if data[:4] != b'QTBL' or len(data) < 15:
        raise ValueError('not a QTBL table')
    count = int.from_bytes(data[13:15], 'big')
    out = []
    for i in range(count):
        e = data[15 + 21 * i:36 + 21 * i]
        if len(e) < 21:
            raise ValueError('QTBL table cut short')
        name = e[:12].split(b'\0')[0].decode('ascii', 'replace')
        off, size = int.from_bytes(e[13:17], 'big'), int.from_bytes(e[17:21], 'big')
        if '/' in name or name in ('', '.', '..') or off + size > len(data):
            raise ValueError('bad QTBL entry %r' % name)
        out.append((name, off, size))
    return out


def unpack_qtbl(path, dest, patterns):
    """Writes the members of a QTBL table whose names match one of
    `patterns` into dest/."""
    with open(path, 'rb') as f:
        data = f.read()
    os.makedirs(dest, exist_ok=True)
    for name, off, size in qtbl_entries(data):
        if any(fnmatch.fnmatch(name, p) for p in patterns):
            with open(os.path.join(dest, name), 'wb') as f:
                f.write(data[off:off + size])


def unpack(cache, debdir, pkg, archives=(), members=()):
    """Unpacks the audio of a package; each archive matching one of
    `archives` is unpacked too, its audio members (zip, pk3) or its members
    matching `members` (QTBL tables) into ARCHIVE.d/."""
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
                with open(full, 'rb') as f:
                    magic = f.read(4)
                if magic == b'QTBL':
                    unpack_qtbl(full, full + '.d', members)
                else:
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
    if rule == 'prefix':
        # Letters that start a file name (Drascula: VB12.ALS is Von Braun's,
        # a bare number the hero's).
        return re.match(r'[A-Za-z]*', parts[-1]).group(0).upper() or 'hero'
    if rule == 'queen':
        return queen_speaker(parts[-1])
    if rule == 'lang':
        m = re.search(r'_desc(?:_([A-Za-z]{2}))?\.[a-z]+$', rel)
        return (m.group(1) or 'en') if m else 'other'
    return 'all'


def queen_speaker(name):
    """The speaker of a Flight of the Amazon Queen line as far as its name
    tells: a dialogue line is named by its dialogue (two characters, one per
    person Joe talks to) and line (four), then J for Joe or P for the other
    person and a take number; object descriptions (digits then S) and Joe's
    remarks (JO...) are Joe's; the cut-scene lines (C1..C9, a digit where
    the speaker letter would be) are grouped by scene."""
    stem = name.split('.')[0].upper()
    if stem.startswith('JO') or re.fullmatch(r'[0-9A-F]+S+', stem) or (len(stem) > 6 and stem[6] == 'J'):
        return 'joe'
    if len(stem) > 6 and stem[6] == 'P':
        return 'npc' + stem[:2]
    return 'scene' + stem[:2]


def mpeg_rate(path):
    """The sample rate of the first MPEG audio frame header of a file (0 if
    it starts with none)."""
    with open(path, 'rb') as f:
        h = f.read(4)
    if len(h) < 4 or h[0] != 0xFF or h[1] & 0xE0 != 0xE0:
        return 0
    rates, index = MPEG_RATES.get((h[1] >> 3) & 3), (h[2] >> 2) & 3
    return rates[index] if rates and index < 3 else 0


def original_rate(path):
    ext = os.path.splitext(path)[1].lower()
    if ext == '.als':
        return 11025
    if ext == '.sb':
        return mpeg_rate(path)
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
    elif src.lower().endswith('.sb'):
        # MPEG layer III without a name sox knows; decoded with lame.
        decoded = dst + '.dec.wav'
        if subprocess.run(['lame', '--quiet', '--decode', '--mp3input', src, decoded],
                          capture_output=True).returncode != 0:
            return None, rate
        inp = decoded
    effects = ['remix', '-']
    if role == 'speech':
        effects += ['norm', '-3', 'silence', '1', '0.02', '-45d', 'reverse', 'silence', '1', '0.02',
                    '-45d', 'reverse']
    effects += ['rate', '-v', '48000']
    r = subprocess.run(['sox', '-V1'] + (ALS_INPUT if inp.lower().endswith('.als') else []) +
                       [inp, '-e', 'floating-point', '-b', '32', tmp] + effects,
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


def chain_steps(rng):
    """A random recording or transmission chain: (name, steps), each step
    ('sox', effects at its output rate, rate), ('mp3', kbit/s, input rate),
    ('opus', kbit/s) or ('gsm',). The chains: resampling through 8, 11.025,
    16, 22.05 or 32 kHz and back with sox's resampler at a random quality;
    a telephone band-pass at 8 kHz, a third of them in u-law; MP3 at 16-64
    kbit/s (lame); Opus at 6-24 kbit/s; GSM 06.10; and radio or PA chains
    (band-pass, compression, soft clipping)."""
    kind = rng.choice(('resample', 'resample', 'telephone', 'mp3', 'mp3', 'opus', 'opus', 'gsm', 'radio'))
    if kind == 'resample':
        rate = rng.choice((8000, 11025, 16000, 22050, 32000))
        quality = rng.choice(('-q', '-l', '-m', '-h', '-v'))
        return 'resample %d %s' % (rate, quality), [('sox', ['rate', quality, str(rate)], rate)]
    if kind == 'telephone':
        lo, hi = rng.randint(200, 400), rng.randint(3000, 3600)
        fx = ['sinc', '%d-%d' % (lo, hi), 'rate', '8000']
        return 'telephone %d-%d Hz' % (lo, hi), [('ulaw' if rng.random() < 1 / 3 else 'sox', fx, 8000)]
    if kind == 'mp3':
        kbps = rng.choice((16, 24, 32, 48, 64))
        return 'mp3 %d kbit/s' % kbps, [('mp3', kbps, rng.choice((22050, 44100, 48000)))]
    if kind == 'opus':
        kbps = rng.choice((6, 8, 12, 16, 24))
        return 'opus %d kbit/s' % kbps, [('opus', kbps)]
    if kind == 'gsm':
        return 'gsm', [('gsm',)]
    lo, hi = rng.randint(150, 400), rng.randint(2500, 6000)
    fx = ['sinc', '%d-%d' % (lo, hi), 'compand', '0.005,0.15', '6:-60,-60,-30,-10,0,-3', '-2', '-90', '0.02',
          'overdrive', '%d' % rng.randint(4, 16), '%d' % rng.randint(0, 30), 'gain', '-n', '-1']
    return 'radio %d-%d Hz' % (lo, hi), [('sox', fx, 2 * hi)]


def band_rate(x):
    """Twice the highest frequency at which a signal's long-term spectrum is
    within 65 dB of its peak: the rate a coded or band-limited recording
    carries in effect."""
    f, p = scipy.signal.welch(x, 48000, nperseg=2048)
    loud = np.nonzero(p > p.max() * 10 ** -6.5)[0] if p.max() > 0 else []
    return int(min(48000, 2 * f[loud[-1]])) if len(loud) else 48000


def chain_job(job):
    """Runs one chain on a 48 kHz file; returns (dst, effective rate) or
    (None, 0)."""
    src, dst, steps = job
    if os.path.exists(dst + '.rate'):
        with open(dst + '.rate') as f:
            return dst, int(f.read())
    with tempfile.TemporaryDirectory() as d:
        cur, n, rate = src, 0, 48000

        def run(cmd):
            return subprocess.run(cmd, capture_output=True).returncode == 0

        for step in steps:
            n += 1
            nxt = os.path.join(d, '%d.wav' % n)
            if step[0] in ('sox', 'ulaw'):
                encoding = ['-e', 'u-law'] if step[0] == 'ulaw' else ['-b', '16']
                ok = run(['sox', '-V1', '-R', cur] + encoding + [nxt] + step[1])
                rate = min(rate, step[2])
            elif step[0] == 'mp3':
                wav, mp3 = os.path.join(d, '%d.in.wav' % n), os.path.join(d, '%d.mp3' % n)
                ok = (run(['sox', '-V1', '-R', cur, '-b', '16', wav, 'rate', '-v', str(step[2])]) and
                      run(['lame', '--quiet', '-m', 'm', '-b', str(step[1]), wav, mp3]) and
                      run(['lame', '--quiet', '--decode', mp3, nxt]))
                rate = min(rate, mpeg_rate(mp3) or rate)
            elif step[0] == 'opus':
                wav, op = os.path.join(d, '%d.in.wav' % n), os.path.join(d, '%d.opus' % n)
                ok = (run(['sox', '-V1', '-R', cur, '-b', '16', wav]) and
                      run(['opusenc', '--quiet', '--bitrate', str(step[1]), wav, op]) and
                      run(['opusdec', '--quiet', op, nxt]))
            else:
                gsm = os.path.join(d, '%d.gsm' % n)
                ok = (run(['sox', '-V1', '-R', cur, '-r', '8000', '-c', '1', gsm, 'rate', '-v', '8000']) and
                      run(['sox', '-V1', '-R', gsm, nxt]))
                rate = min(rate, 8000)
            if not ok:
                return None, 0
            cur = nxt
        out = os.path.join(d, 'out.wav')
        if not run(['sox', '-V1', '-R', cur, '-e', 'floating-point', '-b', '32', out, 'remix', '-', 'rate', '-v',
                    '48000']):
            return None, 0
        rate = min(rate, band_rate(read_wav(out)))
        os.replace(out, dst)
    write_text(dst + '.rate', str(rate))
    return dst, rate


def write_text(path, text):
    with open(path + '.tmp', 'w') as f:
        f.write(text)
    os.replace(path + '.tmp', path)


def chain_copies(cache, rows, share, jobs, seed):
    """Copies of training rows (speech or noise) through a random recording or
    transmission chain: share(row) copies each (a fraction gives one copy to
    that share of the rows). The copies keep the row's group and take the
    lower of its original rate and the chain's."""
    outdir = os.path.join(cache, 'chains')
    os.makedirs(outdir, exist_ok=True)
    todo, meta = [], []
    for r in rows:
        f = share(r) if r[2] == 'train' else 0.0
        rng = random.Random('%d/chain/%s' % (seed, r[0]))
        copies = int(f) + (1 if rng.random() < f - int(f) else 0)
        for k in range(copies):
            name, steps = chain_steps(rng)
            key = hashlib.sha1(('%s/%d' % (r[0], k)).encode()).hexdigest()[:16]
            todo.append((r[0], os.path.join(outdir, key + '.wav'), steps))
            meta.append(r)
    with ThreadPoolExecutor(jobs) as ex:
        done = list(ex.map(chain_job, todo))
    out = []
    for r, (dst, rate) in zip(meta, done):
        if dst:
            out.append((dst, r[1], 'train', r[3], min(r[4] or 48000, rate), os.path.getsize(dst) / 4.0 / 48000.0,
                        r[6], r[7].split('+')[0] + '+chain') + tuple(r[8:]))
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
        root = unpack(cache, debdir, src['package'], archive_patterns(sources, src['package']),
                      member_patterns(sources, src['package']))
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

    log('signal chains')
    speech_chains = chain_copies(cache, speech_rows, lambda r: SPEECH_CHAINS.get(r[7], 0.0), args.jobs, args.seed)
    noise_chains = chain_copies(cache, noise_rows, lambda r: NOISE_CHAINS, args.jobs, args.seed)
    with ThreadPoolExecutor(args.jobs) as ex:
        gaps = list(ex.map(floor_gap_db, [r[0] for r in speech_rows + speech_chains]))
    speech_all = [r + (g,) for r, g in zip(speech_rows + speech_chains, gaps)]
    speech_rows = speech_all[:len(speech_rows)]
    noise_all = noise_rows + noise_chains
    speech_rows = [r for r in speech_rows if r[2] == 'heldout' or r[3].split('/')[0] not in NEW_SOURCES]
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
                              ('noise_indomain.tsv', indomain_noise, ''),
                              ('speech_chains.tsv', speech_all, '\tfloor_gap_db'), ('noise_chains.tsv', noise_all, '')):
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
