// Quelnix for browsers, workers, AudioWorklets and Node: an ES module over
// the library's WebAssembly build. Every call goes to the library's stream
// layer; this file only moves samples in and out of the module's memory and
// turns the library's failures into QuelnixError.

import createInt8Module from './quelnix-int8.mjs';
import createFloatModule from './quelnix-float.mjs';

const FACTORIES = { int8: createInt8Module, float: createFloatModule };
const BYTES_PER_SAMPLE = 4;

/** A failed call; the message is the library's own where it has one. */
export class QuelnixError extends Error {
  constructor(message) {
    super(message);
    this.name = 'QuelnixError';
  }
}

function modelName(model) {
  const name = model === undefined ? 'int8' : model;
  if (!Object.hasOwn(FACTORIES, name)) throw new QuelnixError(`Unknown model: ${name} (need "int8" or "float")`);
  return name;
}

function wasmUrl(model) {
  return new URL(`./quelnix-${model}.wasm`, import.meta.url);
}

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string';

async function readWasm(model) {
  const url = wasmUrl(model);
  if (isNode && url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new QuelnixError(`Failed to fetch ${url}: ${response.status} ${response.statusText}`);
  return response.arrayBuffer();
}

// Instantiates synchronously from a compiled module: the emscripten runtime
// is then ready when the factory returns, which an AudioWorklet processor
// needs in its constructor.
// (locateFile keeps the runtime from resolving its .wasm URL, which it
// never loads here and which an AudioWorklet scope, without URL, cannot.)
function instantiate(model, wasmModule) {
  const runtime = {
    locateFile: (path) => path,
    instantiateWasm(imports, receive) {
      const instance = new WebAssembly.Instance(wasmModule, imports);
      receive(instance, wasmModule);
      return instance.exports;
    },
  };
  FACTORIES[model](runtime);
  if (!runtime.calledRun) throw new QuelnixError('The WebAssembly runtime did not start');
  return runtime;
}

// The same, asynchronously: browsers refuse synchronous instantiation of a
// large module on the main thread.
async function instantiateAsync(model, wasmModule) {
  const runtime = {
    locateFile: (path) => path,
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(wasmModule, imports).then((instance) => receive(instance, wasmModule));
      return {};
    },
  };
  await FACTORIES[model](runtime);
  return runtime;
}

/** The library, loaded once; makes denoisers. */
export class Quelnix {
  #m;

  constructor(runtime, model) {
    this.#m = runtime;
    /** "int8" or "float": the built-in model this module carries. */
    this.model = model;
    const version = runtime.UTF8ToString(runtime._quelnix_version(0, 0, 0));
    /** The library's version, "MAJOR.MINOR.PATCH". */
    this.version = version;
  }

  /**
   * Compiles the module of a model ("int8", the default, or "float") once,
   * for handing to AudioWorklet processors (processorOptions.wasmModule) and
   * to Quelnix.fromModule.
   */
  static async compile({ model, wasmBinary } = {}) {
    const name = modelName(model);
    return WebAssembly.compile(wasmBinary ?? (await readWasm(name)));
  }

  /** Loads the library: `await Quelnix.load()` or `Quelnix.load({ model: 'float' })`. */
  static async load({ model, wasmModule, wasmBinary } = {}) {
    const name = modelName(model);
    const compiled = wasmModule ?? (await Quelnix.compile({ model: name, wasmBinary }));
    return new Quelnix(await instantiateAsync(name, compiled), name);
  }

  /**
   * The library on a module compiled already, synchronously: for workers
   * and AudioWorklets (a page's main thread takes Quelnix.load).
   */
  static fromModule(wasmModule, model) {
    const name = modelName(model);
    return new Quelnix(instantiate(name, wasmModule), name);
  }

  /** The library's message of its last failed call. */
  lastError() {
    return this.#m.UTF8ToString(this.#m._quelnix_get_error());
  }

  /**
   * A stream of interleaved samples on the [-1, 1] scale at `sampleRate`
   * (8000 to 192000 Hz), `channels` 1 or 2. `attenuationLimitDb` below 0
   * means no limit; `gate` is the voice-probability gate threshold in
   * [0, 1] (0: no gate), held open `gateHoldMs` after voice ends.
   */
  createDenoiser({ sampleRate = 48000, channels = 1, attenuationLimitDb = -1, gate = 0, gateHoldMs = 300 } = {}) {
    return new Denoiser(this.#m, this, { sampleRate, channels, attenuationLimitDb, gate, gateHoldMs });
  }

  /**
   * Denoises a whole buffer: the result has the input's length and is
   * time-aligned with it (the stream's latency taken out), as the library's
   * file path gives it.
   */
  denoise(samples, sampleRate, options = {}) {
    const channels = options.channels ?? 1;
    const d = this.createDenoiser({ ...options, sampleRate, channels });
    try {
      checkedFrames(samples, channels);
      const lead = d.latency * channels;
      const padded = new Float32Array(samples.length + lead);
      padded.set(samples);
      d.process(padded, padded);
      return padded.slice(lead);
    } finally {
      d.destroy();
    }
  }

  /** Bytes of the module's heap in use (for leak checks). */
  heapInUse() {
    return this.#m._qx_heap_in_use();
  }

  /** Bytes of the module's memory. */
  memoryBytes() {
    return this.#m.HEAPU8.length;
  }
}

function checkedFrames(samples, channels) {
  if (!(samples instanceof Float32Array)) throw new QuelnixError('Samples must be a Float32Array');
  if (samples.length % channels !== 0)
    throw new QuelnixError(`Sample count ${samples.length} is not a multiple of the channel count ${channels}`);
  return samples.length / channels;
}

/** One stream: a denoiser for one signal of one or two channels. */
export class Denoiser {
  #m;
  #stream;
  #buffer = 0;
  #capacity = 0;
  #view = null; // the buffer in the module's memory, remade when the memory grows
  #vad = 0;
  #library;

  constructor(runtime, library, { sampleRate, channels, attenuationLimitDb, gate, gateHoldMs }) {
    this.#m = runtime;
    this.#library = library;
    this.#stream = runtime._qx_stream_create(sampleRate, channels, attenuationLimitDb, gate, gateHoldMs);
    if (this.#stream === 0) throw new QuelnixError(library.lastError());
    this.sampleRate = sampleRate;
    this.channels = channels;
    /** The output's fixed delay behind the input, in frames at sampleRate. */
    this.latency = runtime._quelnix_stream_latency(this.#stream);
  }

  #live() {
    if (this.#stream === 0) throw new QuelnixError('The denoiser was destroyed');
  }

  // Allocates only when a block is larger than every earlier one: a steady
  // block size never allocates after the first call.
  #reserve(samples) {
    if (samples <= this.#capacity) return;
    if (this.#buffer !== 0) this.#m._free(this.#buffer);
    this.#buffer = this.#m._malloc(samples * BYTES_PER_SAMPLE);
    if (this.#buffer === 0) {
      this.#capacity = 0;
      throw new QuelnixError('Out of memory for a block of ' + samples + ' samples');
    }
    this.#capacity = samples;
    this.#view = null;
  }

  #bufferView() {
    const heap = this.#m.HEAPF32;
    if (this.#view === null || this.#view.buffer !== heap.buffer)
      this.#view = new Float32Array(heap.buffer, this.#buffer, this.#capacity);
    return this.#view;
  }

  /**
   * Denoises interleaved `input` into `output` (a new array when not given;
   * it may be `input` itself) and returns it. Any block size.
   */
  process(input, output) {
    this.#live();
    const frames = checkedFrames(input, this.channels);
    const out = output ?? new Float32Array(input.length);
    if (!(out instanceof Float32Array) || out.length < input.length)
      throw new QuelnixError(`Output must be a Float32Array of at least ${input.length} samples`);
    if (frames === 0) return out;
    this.#reserve(input.length);
    this.#bufferView().set(input);
    if (this.#m._quelnix_stream_process(this.#stream, this.#buffer, this.#buffer, frames) !== 0)
      throw new QuelnixError(this.#library.lastError());
    // A loop, not subarray(): a steady block size creates no objects.
    const view = this.#bufferView();
    for (let i = 0; i < input.length; i++) out[i] = view[i];
    return out;
  }

  /** The latest 10-ms voice probability, the larger over the channels. */
  get voiceProbability() {
    this.#live();
    return this.#m._quelnix_stream_vad(this.#stream);
  }

  /** The per-10-ms probabilities not read yet, oldest first (up to 1024 kept). */
  readVoiceProbabilities() {
    this.#live();
    const max = 1024;
    if (this.#vad === 0) {
      this.#vad = this.#m._malloc(max * BYTES_PER_SAMPLE);
      if (this.#vad === 0) throw new QuelnixError('Out of memory for the voice probabilities');
    }
    const n = this.#m._quelnix_stream_read_vad(this.#stream, this.#vad, max);
    if (n < 0) throw new QuelnixError(this.#library.lastError());
    const at = this.#vad / BYTES_PER_SAMPLE;
    return this.#m.HEAPF32.slice(at, at + n);
  }

  /** The attenuation limit in dB (below 0: none), from the next 10 ms on. */
  setAttenuationLimit(db) {
    this.#live();
    if (this.#m._quelnix_stream_set_attenuation_limit(this.#stream, db) !== 0)
      throw new QuelnixError(this.#library.lastError());
  }

  /** The gate threshold (0..1, 0: none) and hold time, from the next 10 ms on. */
  setGate(threshold, holdMs = 300) {
    this.#live();
    if (this.#m._quelnix_stream_set_gate(this.#stream, threshold, holdMs) !== 0)
      throw new QuelnixError(this.#library.lastError());
  }

  /** Releases the stream and its buffers; the denoiser is unusable after. */
  destroy() {
    if (this.#stream === 0) return;
    this.#m._quelnix_stream_destroy(this.#stream);
    if (this.#buffer !== 0) this.#m._free(this.#buffer);
    if (this.#vad !== 0) this.#m._free(this.#vad);
    this.#stream = this.#buffer = this.#vad = this.#capacity = 0;
    this.#view = null;
  }
}

export default Quelnix;
