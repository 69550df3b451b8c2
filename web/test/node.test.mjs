// The WebAssembly module under Node: loading, block-size independence, bit
// equality with the native stream, errors, and a steady heap.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { PACKAGE, ROOT, fixture, native, firstDifference } from './fixtures.mjs';

const { Quelnix, QuelnixError, default: DefaultExport } = await import(join(PACKAGE, 'quelnix.js'));
const int8 = await Quelnix.load();
const float = await Quelnix.load({ model: 'float' });

// A seeded generator, so that a failing block pattern can be replayed.
function blockSizes(seed, total, max) {
  let s = seed >>> 0;
  const sizes = [];
  for (let done = 0; done < total; ) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    const n = Math.min(total - done, s % (max + 1));
    sizes.push(n);
    done += n;
  }
  return sizes;
}

function inBlocks(d, input, sizes) {
  const out = new Float32Array(input.length);
  let at = 0;
  for (const n of sizes) {
    const len = n * d.channels;
    d.process(input.subarray(at, at + len), out.subarray(at, at + len));
    at += len;
  }
  return out;
}

test('loads with the library version and both model forms', () => {
  const header = readFileSync(join(ROOT, 'include/quelnix.h'), 'utf8');
  const version = /QUELNIX_VERSION_STRING "([^"]+)"/.exec(header)[1];
  assert.equal(int8.version, version);
  assert.equal(int8.model, 'int8');
  assert.equal(float.model, 'float');
  assert.equal(DefaultExport, Quelnix);
  const pkg = JSON.parse(readFileSync(join(PACKAGE, 'package.json'), 'utf8'));
  assert.equal(pkg.name, 'quelnix');
  assert.equal(pkg.version, version);
});

const CASES = [
  { rate: 48000, channels: 1, model: 'int8' },
  { rate: 48000, channels: 2, model: 'int8' },
  { rate: 44100, channels: 1, model: 'int8' },
  { rate: 44100, channels: 2, model: 'int8' },
  { rate: 48000, channels: 1, model: 'float' },
  { rate: 44100, channels: 2, model: 'float', limit: 12 },
];

for (const c of CASES) {
  const name = `${c.rate} Hz, ${c.channels} channel(s), ${c.model}${c.limit ? `, limit ${c.limit} dB` : ''}`;
  test(`random blocks = one block = native stream, bit for bit: ${name}`, () => {
    const q = c.model === 'float' ? float : int8;
    const input = fixture(c.rate, c.channels);
    const options = { sampleRate: c.rate, channels: c.channels, attenuationLimitDb: c.limit ?? -1 };
    const whole = q.createDenoiser(options);
    const one = whole.process(input);
    whole.destroy();
    const frames = input.length / c.channels;
    for (const seed of [1, 2]) {
      const d = q.createDenoiser(options);
      const blocks = inBlocks(d, input, blockSizes(seed * c.rate + c.channels, frames, 1500));
      d.destroy();
      assert.equal(firstDifference(blocks, one), -1, `random blocks (seed ${seed}) differ from one block`);
    }
    const reference = native(c.rate, c.channels, { model: c.model, limit: c.limit });
    const at = firstDifference(one, reference);
    assert.equal(at, -1, `differs from the native stream at sample ${at}: ${one[at]} vs ${reference[at]}`);
  });
}

test('whole-buffer denoise is the stream with the latency taken out', () => {
  const input = fixture(48000, 1);
  const d = int8.createDenoiser({ sampleRate: 48000 });
  const streamed = d.process(input);
  const latency = d.latency;
  d.destroy();
  const whole = int8.denoise(input, 48000);
  assert.equal(whole.length, input.length);
  assert.equal(firstDifference(whole.subarray(0, input.length - latency), streamed.subarray(latency)), -1);
});

test('errors are QuelnixError with the library message', () => {
  const cases = [
    [() => int8.createDenoiser({ sampleRate: 4000 }), /^Unsupported sample rate: 4000 \(need 8000 to 192000\)$/],
    [() => int8.createDenoiser({ channels: 3 }), /^Unsupported channel count: 3 \(need 1 or 2\)$/],
    [() => int8.createDenoiser({ gate: 2 }), /^Gate out of range: threshold 2/],
    [() => int8.createDenoiser({ attenuationLimitDb: 5000 }), /^Attenuation limit out of range: 5000 dB/],
    [() => int8.createDenoiser().setGate(0.5, -1), /^Gate out of range/],
    [() => int8.createDenoiser().setAttenuationLimit(NaN), /^Attenuation limit out of range: nan dB/],
    [() => int8.createDenoiser({ channels: 2 }).process(new Float32Array(3)), /not a multiple of the channel count 2/],
    [() => int8.createDenoiser().process([0, 0]), /must be a Float32Array/],
    [() => int8.createDenoiser().process(new Float32Array(4), new Float32Array(2)), /at least 4 samples/],
    [() => Quelnix.fromModule(null, 'bf16'), /^Unknown model: bf16/],
    [() => int8.createDenoiser({ sampleRate: 44101 }), /^Failed to create a resampler from 44101 to 48000 Hz/],
  ];
  for (const [call, message] of cases) {
    assert.throws(call, (e) => e instanceof QuelnixError && e.name === 'QuelnixError' && message.test(e.message),
                  String(message));
  }
  const d = int8.createDenoiser();
  d.destroy();
  d.destroy();
  assert.throws(() => d.process(new Float32Array(128)), (e) => e instanceof QuelnixError && /destroyed/.test(e.message));
});

test('voice probabilities come per 10 ms and rise in speech', () => {
  const input = fixture(48000, 1);
  const d = int8.createDenoiser();
  d.process(input.subarray(0, 48000 * 3));
  const p = d.readVoiceProbabilities();
  assert.equal(p.length, 300);
  assert.ok(Math.max(...p) > 0.9 && Math.min(...p) < 0.1, `probabilities span ${Math.min(...p)}..${Math.max(...p)}`);
  assert.equal(d.readVoiceProbabilities().length, 0);
  d.destroy();
});

// An hour of audio in 128-frame blocks, the render quantum: mostly silence
// (which the denoiser passes without the network, so the hour runs far
// faster than real time) with a second of noisy speech every minute.
test('an hour of 128-frame blocks leaves the heap as it was', () => {
  const speech = fixture(48000, 1).subarray(0, 48000);
  const silence = new Float32Array(48000 * 59);
  const d = int8.createDenoiser();
  const block = new Float32Array(128);
  let heap = -1, memory = -1;
  for (let minute = 0; minute < 60; minute++) {
    for (const part of [speech, silence])
      for (let at = 0; at + 128 <= part.length; at += 128) {
        block.set(part.subarray(at, at + 128));
        d.process(block, block);
      }
    if (minute === 0) [heap, memory] = [int8.heapInUse(), int8.memoryBytes()];
    else {
      assert.equal(int8.heapInUse(), heap, `heap in use changed in minute ${minute}`);
      assert.equal(int8.memoryBytes(), memory, `memory grew in minute ${minute}`);
    }
  }
  d.destroy();
});

test('npm pack makes a package that installs and imports offline', () => {
  const dir = mkdtempSync(join(tmpdir(), 'quelnix-pack-'));
  try {
    const npm = (args, cwd) => execFileSync('npm', [...args, '--offline', '--no-audit', '--no-fund', '--loglevel=error'],
                                            { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    const tarball = npm(['pack', '--pack-destination', dir], PACKAGE).trim().split('\n').pop();
    const app = join(dir, 'app');
    mkdirSync(app);
    writeFileSync(join(app, 'package.json'), '{ "name": "app", "version": "1.0.0", "type": "module" }');
    npm(['install', join(dir, tarball)], app);
    const script = `import { Quelnix } from 'quelnix';
      const q = await Quelnix.load();
      const d = q.createDenoiser({ sampleRate: 44100, channels: 2 });
      console.log(q.version, d.latency, d.process(new Float32Array(882)).length);`;
    const out = execFileSync(process.execPath, ['--input-type=module', '-e', script], { cwd: app, encoding: 'utf8' });
    assert.match(out, /^\d+\.\d+\.\d+ \d+ 882\n$/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
