// Test fixtures, made on first use in the build tree (never committed): the
// project's noisy speech sample as raw 32-bit floats at 48 and 44.1 kHz,
// mono and stereo, and the native library's stream output for each through
// quelnix-denoise --raw (the same stream layer, native code).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const NATIVE = resolve(ROOT, process.env.QUELNIX_NATIVE_BUILD ?? 'build/release');
export const PACKAGE = resolve(ROOT, process.env.QUELNIX_WEB_PACKAGE ?? 'build/wasm/package');
const DIR = resolve(ROOT, process.env.QUELNIX_WEB_FIXTURES ?? 'build/web-fixtures');

function run(cmd, args) {
  execFileSync(cmd, args, { cwd: ROOT, stdio: ['ignore', 'ignore', 'inherit'] });
}

function sample() {
  const noisy = join(DIR, 'sample/noisy.wav');
  if (!existsSync(noisy)) run(join(ROOT, 'scripts/make_sample.sh'), [join(DIR, 'sample')]);
  return noisy;
}

/** A fixture's path: noisy speech as raw f32 at `rate`, `channels` interleaved. */
export function fixturePath(rate, channels) {
  mkdirSync(DIR, { recursive: true });
  const path = join(DIR, `noisy-${rate}-${channels}.f32`);
  if (existsSync(path)) return path;
  const noisy = sample();
  const raw = ['-t', 'raw', '-e', 'floating-point', '-b', '32', '-L'];
  if (channels === 1) run('sox', ['-q', noisy, ...raw, '-r', String(rate), path]);
  else {
    // The second channel is the first played backwards: two different signals.
    const forward = join(DIR, `forward-${rate}.wav`);
    const reversed = join(DIR, `reversed-${rate}.wav`);
    run('sox', ['-q', noisy, '-e', 'floating-point', '-b', '32', '-r', String(rate), forward]);
    run('sox', ['-q', forward, reversed, 'reverse']);
    run('sox', ['-q', '-M', forward, reversed, ...raw, path]);
  }
  return path;
}

/** The fixture's samples. */
export function fixture(rate, channels) {
  return readF32(fixturePath(rate, channels));
}

/**
 * The native stream's output for a fixture: `model` "float" or "int8",
 * `limit` an attenuation limit in dB or undefined.
 */
export function native(rate, channels, { model = 'int8', limit } = {}) {
  const input = fixturePath(rate, channels);
  const path = join(DIR, `native-${rate}-${channels}-${model}-${limit ?? 'none'}.f32`);
  if (!existsSync(path)) {
    const args = ['--raw', '--quiet', '--format', 'f32', '--rate', String(rate), '--channels', String(channels)];
    if (model === 'int8') args.push('--int8');
    if (limit !== undefined) args.push('--attenuation-limit', String(limit));
    run(join(NATIVE, 'quelnix-denoise'), [...args, input, path]);
  }
  return readF32(path);
}

export function readF32(path) {
  const bytes = readFileSync(path);
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4).slice();
}

/** Index of the first sample where a and b differ (as bits), or -1. */
export function firstDifference(a, b) {
  if (a.length !== b.length) return Math.min(a.length, b.length);
  const x = new Uint32Array(a.buffer, a.byteOffset, a.length);
  const y = new Uint32Array(b.buffer, b.byteOffset, b.length);
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return i;
  return -1;
}
