// The Quelnix AudioWorklet processor, registered as 'quelnix'.
//
//   const wasmModule = await Quelnix.compile();          // once, main thread
//   await ctx.audioWorklet.addModule(new URL('quelnix-processor.js', base));
//   const node = new AudioWorkletNode(ctx, 'quelnix', {
//     channelCount: 1, channelCountMode: 'explicit', outputChannelCount: [1],
//     processorOptions: { wasmModule, model: 'int8', channels: 1 } });
//
// The compiled module comes in through processorOptions and is instantiated
// here synchronously: nothing is fetched or compiled on the render thread.
// The port posts { type: 'ready', latency, latencySeconds } once, then
// { type: 'vad', probabilities, voiceProbability } every `vadIntervalMs`,
// and { type: 'error', message } if the denoiser cannot be made (the node
// then passes its input through). The AudioParams 'attenuationLimitDb'
// (below 0: no limit) and 'gateThreshold' (0: no gate) apply from the next
// 10-ms frame on.
import { Quelnix } from './quelnix.js';

const QUANTUM = 128;

export class QuelnixProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return [
      { name: 'attenuationLimitDb', defaultValue: -1, minValue: -1, maxValue: 1000, automationRate: 'k-rate' },
      { name: 'gateThreshold', defaultValue: 0, minValue: 0, maxValue: 1, automationRate: 'k-rate' },
    ];
  }

  constructor(options) {
    super();
    const o = options.processorOptions ?? {};
    this.channels = o.channels ?? 1;
    this.gateHoldMs = o.gateHoldMs ?? 300;
    this.vadFrames = Math.max(1, Math.round(((o.vadIntervalMs ?? 50) * sampleRate) / 1000));
    this.sinceVad = 0;
    this.limit = -1;
    this.gate = 0;
    this.block = new Float32Array(QUANTUM * this.channels);
    this.denoiser = null;
    try {
      const q = Quelnix.fromModule(o.wasmModule, o.model);
      this.denoiser = q.createDenoiser({ sampleRate, channels: this.channels, gateHoldMs: this.gateHoldMs });
      this.port.postMessage({
        type: 'ready',
        latency: this.denoiser.latency,
        latencySeconds: this.denoiser.latency / sampleRate,
        model: q.model,
        version: q.version,
      });
    } catch (e) {
      this.port.postMessage({ type: 'error', message: String(e && e.message ? e.message : e) });
    }
  }

  #follow(parameters) {
    const limit = parameters.attenuationLimitDb[0];
    if (limit !== this.limit) {
      this.limit = limit;
      this.denoiser.setAttenuationLimit(limit < 0 ? -1 : limit);
    }
    const gate = parameters.gateThreshold[0];
    if (gate !== this.gate) {
      this.gate = gate;
      this.denoiser.setGate(gate, this.gateHoldMs);
    }
  }

  process(inputs, outputs, parameters) {
    const input = inputs[0];
    const output = outputs[0];
    const n = output[0].length;
    if (this.denoiser === null) {
      for (let c = 0; c < output.length; c++) {
        if (input.length > 0) output[c].set(input[Math.min(c, input.length - 1)]);
        else output[c].fill(0);
      }
      return true;
    }
    this.#follow(parameters);
    const C = this.channels;
    const block = n * C === this.block.length ? this.block : new Float32Array(n * C);
    // Interleave; a missing input (not connected yet) is silence, a mono
    // input feeds both channels.
    for (let c = 0; c < C; c++) {
      const src = input.length > 0 ? input[Math.min(c, input.length - 1)] : null;
      for (let i = 0; i < n; i++) block[i * C + c] = src === null ? 0 : src[i];
    }
    this.denoiser.process(block, block);
    for (let c = 0; c < output.length; c++) {
      const dst = output[c];
      const from = Math.min(c, C - 1);
      for (let i = 0; i < n; i++) dst[i] = block[i * C + from];
    }
    this.sinceVad += n;
    if (this.sinceVad >= this.vadFrames) {
      this.sinceVad = 0;
      const probabilities = this.denoiser.readVoiceProbabilities();
      if (probabilities.length > 0)
        this.port.postMessage({ type: 'vad', probabilities, voiceProbability: this.denoiser.voiceProbability });
    }
    return true;
  }
}

registerProcessor('quelnix', QuelnixProcessor);
