// The WebAssembly package's benchmark (not a test): module sizes; the cost
// of a 10-ms frame in Node and in headless Chromium against the native
// library built with the portable kernels alone and with its vector
// variants (AVX2 here), float and int8, all in one run; creation times;
// and the render-quantum times of the AudioWorklet over two minutes.
//   node --experimental-websocket web/bench/bench.mjs [--seconds N]
// It builds what it needs: the package (web/build.sh) and native builds
// with the portable kernels alone and with none wider than AVX2
// (build/bench-portable, build/bench-avx2).
import { execFileSync } from 'node:child_process';
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync, brotliCompressSync, constants } from 'node:zlib';

import { frameCost } from './frame-cost.mjs';
import { launch, serve } from '../test/browser.mjs';
import { NATIVE, PACKAGE, ROOT, fixture, fixturePath } from '../test/fixtures.mjs';

const args = process.argv.slice(2);
const seconds = Number(args[args.indexOf('--seconds') + 1] || 120) || 120;
const RUNS = 5;
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const run = (cmd, a) => execFileSync(cmd, a, { cwd: ROOT, stdio: ['ignore', 'ignore', 'inherit'] });

run('web/build.sh', [NATIVE]);
const nativeBuild = (kernels) => {
  const dir = join(ROOT, `build/bench-${kernels}`);
  run('cmake', ['-S', '.', '-B', dir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', `-DQUELNIX_KERNELS=${kernels}`,
                '-DQUELNIX_TESTS=OFF', '-DQUELNIX_BENCHMARKS=OFF']);
  run('cmake', ['--build', dir, '--target', 'quelnix-denoise']);
  return dir;
};
const PORTABLE = nativeBuild('portable'), AVX2 = nativeBuild('avx2');

console.log('== sizes (bytes)');
console.log('module                raw       gzip -9    brotli -q 11');
for (const model of ['int8', 'float']) {
  const bytes = readFileSync(join(PACKAGE, `quelnix-${model}.wasm`));
  const gz = gzipSync(bytes, { level: 9 }).length;
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  console.log(`quelnix-${model}.wasm`.padEnd(20), String(bytes.length).padStart(9), String(gz).padStart(10),
              String(br).padStart(12));
}

// The fixture, 15 s of noisy speech at 48 kHz mono, as 480-frame blocks.
const input = fixture(48000, 1);
const frames = Math.floor(input.length / 480);
const results = [];
const report = (where, model, perFrame) => {
  const us = median(perFrame);
  results.push({ where, model, us });
  console.log(`${where.padEnd(28)} ${model.padEnd(6)} ${us.toFixed(1).padStart(8)} us/frame   RTF ${(us / 10000).toFixed(4)}`);
};

console.log(`\n== per 10-ms frame (median of ${RUNS} passes over ${frames} frames, 48 kHz mono)`);
// Native: the stream in the tool's raw mode; per frame = wall time / frames,
// less the time of a run on an empty input (start-up and model binding).
const empty = join(ROOT, 'build/web-fixtures/empty.f32');
writeFileSync(empty, new Float32Array(0));
for (const [where, dir] of [['native portable', PORTABLE], ['native AVX2', AVX2], ['native widest variant', NATIVE]]) {
  for (const model of ['float', 'int8']) {
    const a = ['--raw', '--quiet', '--format', 'f32', '--rate', '48000', ...(model === 'int8' ? ['--int8'] : [])];
    const time = (file) => {
      const t = process.hrtime.bigint();
      execFileSync(join(dir, 'quelnix-denoise'), [...a, file, '/dev/null']);
      return Number(process.hrtime.bigint() - t) / 1000;
    };
    const base = median(Array.from({ length: RUNS }, () => time(empty)));
    report(where, model, Array.from({ length: RUNS }, () => (time(fixturePath(48000, 1)) - base) / frames));
  }
}

const { Quelnix } = await import(join(PACKAGE, 'quelnix.js'));
const creation = [];
for (const model of ['float', 'int8']) {
  const r = await frameCost(Quelnix, input, model, RUNS);
  creation.push(['Node', model, r.load, r.create]);
  report('Node (SIMD128)', model, r.perFrame);
}

// Headless Chromium, cross-origin isolated for the worklet's clock.
copyFileSync(fixturePath(48000, 1), join(PACKAGE, 'bench/noisy.f32'));
const server = await serve(PACKAGE, { 'cross-origin-opener-policy': 'same-origin',
                                      'cross-origin-embedder-policy': 'require-corp' });
const page = await launch();
try {
  await page.goto(`${server.url}bench/`);
  for (let i = 0; i < 100 && !(await page.evaluate('window.benchReady === true')); i++)
    await new Promise((r) => setTimeout(r, 100));
  for (const model of ['float', 'int8']) {
    const r = await page.evaluate(`frameCost('${model}', ${RUNS})`);
    creation.push(['Chromium', model, r.load, r.create]);
    report('Chromium (SIMD128)', model, r.perFrame);
  }
  console.log('\n== creation (ms): compile and instantiate the module; create a 48 kHz stream');
  for (const [where, model, load, create] of creation)
    console.log(`${where.padEnd(10)} ${model.padEnd(6)} load ${load.toFixed(1).padStart(7)}   stream ${create.toFixed(2)}`);

  console.log(`\n== AudioWorklet render quanta over ${seconds} s (128 frames; budget ${(128 / 48).toFixed(3)} ms at 48 kHz)`);
  for (const model of ['int8', 'float']) {
    const { rate, times } = await page.evaluate(`quantumTimes('${model}', ${seconds})`);
    const budget = (128 / rate) * 1e6;
    // All quanta, and those after the first second (the engine compiles
    // the module's hot functions again, optimised, in the first calls).
    for (const [what, t] of [['all', times], ['after 1 s', times.slice(Math.round(rate / 128))]]) {
      const sorted = [...t].sort((a, b) => a - b);
      const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
      const over = t.filter((x) => x > budget).length;
      console.log(`${model.padEnd(6)} ${what.padEnd(9)} ${rate} Hz, ${t.length} quanta: median ${at(0.5)} us, ` +
                  `99.9th ${at(0.999)} us, worst ${sorted[sorted.length - 1]} us; ${over} over the ` +
                  `${budget.toFixed(0)}-us budget`);
    }
  }
} finally {
  await page.close();
  server.close();
}

const by = (where, model) => results.find((r) => r.where === where && r.model === model).us;
console.log('\n== ratios of this run (per-frame time over the native AVX2 build)');
for (const model of ['float', 'int8'])
  for (const where of ['native portable', 'native widest variant', 'Node (SIMD128)', 'Chromium (SIMD128)'])
    console.log(`${model.padEnd(6)} ${where.padEnd(22)} ${(by(where, model) / by('native AVX2', model)).toFixed(2)}x`);
