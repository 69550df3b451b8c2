// Type declarations of the quelnix ES module (quelnix.js).

/** The built-in model a module carries: int8 (default, smaller, faster) or float. */
export type QuelnixModel = 'int8' | 'float';

/** A failed call; the message is the library's own where it has one. */
export declare class QuelnixError extends Error {
  constructor(message: string);
  readonly name: 'QuelnixError';
}

export interface LoadOptions {
  /** Which built-in model: "int8" (default) or "float". */
  model?: QuelnixModel;
  /** A module compiled already (Quelnix.compile), e.g. one shared with a worklet. */
  wasmModule?: WebAssembly.Module;
  /** The .wasm bytes, when the caller fetched or read them itself. */
  wasmBinary?: BufferSource;
}

export interface DenoiserOptions {
  /** 8000 to 192000 Hz; default 48000. */
  sampleRate?: number;
  /** 1 or 2, interleaved; default 1. */
  channels?: number;
  /** Below 0: no limit (default); 0 to 1000: noise falls by at most this many dB. */
  attenuationLimitDb?: number;
  /** Voice-probability gate threshold in [0, 1]; 0 (default) for no gate. */
  gate?: number;
  /** How long the gate stays open after voice ends; default 300 ms. */
  gateHoldMs?: number;
}

/** One stream of one or two interleaved channels. */
export declare class Denoiser {
  readonly sampleRate: number;
  readonly channels: number;
  /** The output's fixed delay behind the input, in frames at sampleRate. */
  readonly latency: number;
  /** The latest 10-ms voice probability in [0, 1], the larger over the channels. */
  readonly voiceProbability: number;
  /**
   * Denoises interleaved samples on the [-1, 1] scale, any block size, into
   * `output` (a new array when not given; may be `input`) and returns it.
   */
  process(input: Float32Array, output?: Float32Array): Float32Array;
  /** The per-10-ms probabilities not read yet, oldest first. */
  readVoiceProbabilities(): Float32Array;
  /** From the next 10-ms frame on; below 0 for no limit. */
  setAttenuationLimit(db: number): void;
  /** From the next 10-ms frame on; threshold 0 for no gate. */
  setGate(threshold: number, holdMs?: number): void;
  /** Releases the stream; later calls throw QuelnixError. */
  destroy(): void;
}

/** The library, loaded once. */
export declare class Quelnix {
  readonly model: QuelnixModel;
  /** The library's version, "MAJOR.MINOR.PATCH". */
  readonly version: string;
  /** Loads the library (fetches the .wasm in a page, reads it in Node). */
  static load(options?: LoadOptions): Promise<Quelnix>;
  /** Compiles the .wasm of a model once, to hand to workers and worklets. */
  static compile(options?: { model?: QuelnixModel; wasmBinary?: BufferSource }): Promise<WebAssembly.Module>;
  /** The library on a compiled module, synchronously: for workers and AudioWorklets. */
  static fromModule(wasmModule: WebAssembly.Module, model?: QuelnixModel): Quelnix;
  createDenoiser(options?: DenoiserOptions): Denoiser;
  /**
   * Denoises a whole buffer: same length, time-aligned with the input.
   * `options.channels` (default 1) says how the samples interleave.
   */
  denoise(samples: Float32Array, sampleRate: number, options?: Omit<DenoiserOptions, 'sampleRate'>): Float32Array;
  /** The library's message of its last failed call. */
  lastError(): string;
  /** Bytes of the module's heap in use. */
  heapInUse(): number;
  /** Bytes of the module's linear memory. */
  memoryBytes(): number;
}

/** The options the 'quelnix' AudioWorklet processor takes (processorOptions). */
export interface QuelnixProcessorOptions {
  wasmModule: WebAssembly.Module;
  model?: QuelnixModel;
  channels?: number;
  gateHoldMs?: number;
  /** How often the port posts voice probabilities; default 50 ms. */
  vadIntervalMs?: number;
}

export default Quelnix;
