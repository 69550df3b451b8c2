// The demo page in headless Chromium, served from the loopback interface:
// a file denoised in the page equals the native stream, and the live path
// (the AudioWorklet on Chromium's fake microphone, fed from a file) follows
// the stream API and reports voice. Skipped, saying why, when Chromium
// cannot start here.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { launch, serve } from './browser.mjs';
import { NATIVE, PACKAGE, ROOT, fixture, firstDifference, readF32 } from './fixtures.mjs';

const SAMPLE = join(ROOT, process.env.QUELNIX_WEB_FIXTURES ?? 'build/web-fixtures', 'sample/noisy.wav');
const SCREENSHOT = process.env.QUELNIX_SCREENSHOT;

let server, page, why;

before(async () => {
  fixture(48000, 1); // makes the sample
  server = await serve(PACKAGE);
  try {
    page = await launch([
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${SAMPLE}`, '--window-size=1280,1100',
    ]);
  } catch (e) {
    why = `Chromium cannot start here: ${e.message.split('\n')[0]}`;
    console.log(`# SKIP browser tests: ${why}`);
  }
});

after(async () => {
  await page?.close();
  server?.close();
});

// A Float32Array of the page, by an expression, in base64 pieces small
// enough for one DevTools message each.
async function pageArray(expression) {
  const n = await page.evaluate(`(async () => { const a = await (${expression});
    window.__transfer = new Uint8Array(a.buffer, a.byteOffset, a.byteLength); return a.byteLength; })()`);
  const parts = [];
  for (let at = 0; at < n; at += 1 << 18)
    parts.push(Buffer.from(await page.evaluate(`(() => { const u = window.__transfer.subarray(${at}, ${at + (1 << 18)});
      let s = ''; for (let i = 0; i < u.length; i += 0x2000) s += String.fromCharCode(...u.subarray(i, i + 0x2000));
      return btoa(s); })()`), 'base64'));
  const bytes = Buffer.concat(parts);
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4).slice();
}

async function until(expression, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await page.evaluate(expression)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}; page console: ${page.consoleLines.join(' | ')}`);
}

// The native stream on the same samples, flushed and aligned as the page
// aligns its result.
function nativeAligned(input, rate, latency) {
  const dir = join(ROOT, 'build/web-fixtures');
  mkdirSync(dir, { recursive: true });
  const inPath = join(dir, 'page-input.f32'), outPath = join(dir, 'page-native.f32');
  const padded = new Float32Array(input.length + latency);
  padded.set(input);
  writeFileSync(inPath, padded);
  execFileSync(join(NATIVE, 'quelnix-denoise'),
               ['--raw', '--quiet', '--int8', '--format', 'f32', '--rate', String(rate), inPath, outPath]);
  return readF32(outPath).subarray(latency);
}

test('the demo page denoises a file as the native library does', { timeout: 180000 }, async (t) => {
  if (why) return t.skip(why);
  await page.goto(`${server.url}demo/`);
  await until('window.quelnixDemo?.ready === true', 30000, 'the denoiser to load');
  const { root } = await page.send('DOM.getDocument', {});
  const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file' });
  await page.send('DOM.setFileInputFiles', { nodeId, files: [SAMPLE] });
  await until('window.quelnixDemo.file !== null', 60000, 'the file to be denoised');
  const r = await page.evaluate(`(() => { const f = window.quelnixDemo.file;
    return { rate: f.rate, channels: f.channels, model: f.model, vad: Array.from(f.vad) }; })()`);
  assert.equal(r.model, 'int8');
  assert.deepEqual([r.rate, r.channels], [48000, 1]);
  const input = await pageArray('window.quelnixDemo.file.input');
  const output = await pageArray('window.quelnixDemo.file.output');
  assert.equal(output.length, input.length);
  const reference = nativeAligned(input, r.rate, 1440);
  const at = firstDifference(output, reference);
  assert.equal(at, -1, `the page's result differs from the native stream at sample ${at}`);
  assert.ok(Math.max(...r.vad) > 0.9, 'the voice curve reaches speech');
  if (SCREENSHOT) {
    // At half scale: the README's picture.
    const clip = { x: 0, y: 0, width: 1280, height: 1060, scale: 0.5 };
    const { data } = await page.send('Page.captureScreenshot', { format: 'png', clip });
    writeFileSync(SCREENSHOT, Buffer.from(data, 'base64'));
  }
});

test('the live path follows the stream API and reports voice', { timeout: 180000 }, async (t) => {
  if (why) return t.skip(why);
  await page.goto(`${server.url}demo/`);
  await until('window.quelnixDemo?.ready === true', 30000, 'the denoiser to load');
  await page.evaluate(`document.getElementById('live').click()`);
  await until('window.quelnixDemo.live?.latency > 0', 30000, 'the worklet');
  // Long enough for the fake microphone to play the sample through once.
  await until('window.quelnixDemo.live.input.length * 128 >= window.quelnixDemo.live.rate * 9', 60000, 'nine seconds');
  await page.evaluate(`document.getElementById('live').click()`);
  await until('window.quelnixDemo.live && !document.getElementById("live").classList.contains("on")', 10000, 'stop');
  const live = await page.evaluate(`(() => { const live = window.quelnixDemo.live;
    const join = (cs) => { const o = new Float32Array(cs.reduce((n, c) => n + c.length, 0)); let a = 0;
      for (const c of cs) { o.set(c, a); a += c.length; } return o; };
    live.inputAll = join(live.input);
    live.outputAll = join(live.output);
    const x = live.inputAll;
    return { rate: live.rate, latency: live.latency, vad: live.vad,
             inputRms: Math.sqrt(x.reduce((s, v) => s + v * v, 0) / x.length) }; })()`);
  assert.ok(live.inputRms > 0.01, `the fake microphone delivered sound (rms ${live.inputRms})`);
  const output = (await pageArray('window.quelnixDemo.live.outputAll')).subarray(live.latency);
  // The stream API on what the microphone delivered.
  const expected = (await pageArray(`import('../quelnix.js').then(async ({ Quelnix }) => {
    const q = await Quelnix.load();
    const d = q.createDenoiser({ sampleRate: window.quelnixDemo.live.rate });
    const y = d.process(window.quelnixDemo.live.inputAll);
    d.destroy();
    return y; })`)).subarray(live.latency);
  let xy = 0, xx = 0, yy = 0;
  for (let i = 0; i < output.length; i++) {
    xy += output[i] * expected[i]; xx += output[i] * output[i]; yy += expected[i] * expected[i];
  }
  const correlation = xy / Math.sqrt(xx * yy);
  assert.ok(correlation >= 0.99, `correlation with the stream API ${correlation}`);
  // The sample has a half second of noise alone around its speech.
  const vad = live.vad;
  assert.ok(vad.length > 500, `${vad.length} probabilities posted`);
  const sorted = [...vad].sort((a, b) => a - b);
  const low = sorted[Math.floor(vad.length * 0.05)], high = sorted[Math.floor(vad.length * 0.9)];
  assert.ok(high > 0.8 && low < 0.3, `voice probability spans ${low} (5%) to ${high} (90%)`);
  t.diagnostic(`live: ${live.rate} Hz, latency ${live.latency} frames, correlation ${correlation.toFixed(6)}`);
});
