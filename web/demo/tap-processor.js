// Records the microphone (input 0) and the denoiser's output (input 1) of
// the live path in the same render quanta, so that the page can show and
// replay the take; first channel of each, up to `seconds`.
class TapProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.left = Math.round((options.processorOptions?.seconds ?? 60) * sampleRate);
  }

  process(inputs) {
    if (this.left <= 0) return true;
    const [mic, result] = inputs;
    const n = Math.min(128, this.left);
    const a = new Float32Array(n);
    const b = new Float32Array(n);
    if (mic.length > 0) a.set(mic[0].subarray(0, n));
    if (result.length > 0) b.set(result[0].subarray(0, n));
    this.left -= n;
    this.port.postMessage([a, b], [a.buffer, b.buffer]);
    return true;
  }
}

registerProcessor('quelnix-tap', TapProcessor);
