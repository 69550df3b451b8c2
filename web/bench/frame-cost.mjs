// The cost of a 10-ms frame, the same measurement in Node and in a page:
// the module's load time, a 48 kHz stream's creation time, and `runs`
// passes of the stream over `input` in 480-frame blocks (microseconds per
// frame, one figure per pass).
export async function frameCost(Quelnix, input, model, runs) {
  const t0 = performance.now();
  const q = await Quelnix.load({ model });
  const load = performance.now() - t0;
  const t1 = performance.now();
  const d = q.createDenoiser({ sampleRate: 48000 });
  const create = performance.now() - t1;
  const frames = Math.floor(input.length / 480);
  const block = new Float32Array(480);
  const perFrame = [];
  for (let r = 0; r < runs; r++) {
    const start = performance.now();
    for (let f = 0; f < frames; f++) {
      block.set(input.subarray(480 * f, 480 * f + 480));
      d.process(block, block);
    }
    perFrame.push(((performance.now() - start) / frames) * 1000);
  }
  d.destroy();
  return { load, create, perFrame };
}
