// The demo page: denoise a dropped file in the page, or the microphone live
// through the AudioWorklet processor. window.quelnixDemo holds the last
// result for scripts (the browser test reads it).
import { Quelnix } from '../quelnix.js';

const $ = (id) => document.getElementById(id);
const NO_LIMIT = 100;
const state = { modules: {}, libraries: {}, live: null };
const demo = (window.quelnixDemo = { ready: false, file: null, live: null, busy: false });

function setStatus(text, error = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', error);
}

function limitDb() {
  const v = Number($('limit').value);
  return v >= NO_LIMIT ? -1 : v;
}
const gate = () => Number($('gate').value);

function showControls() {
  $('limit-value').textContent = limitDb() < 0 ? 'none' : `${limitDb()} dB`;
  $('gate-value').textContent = gate() === 0 ? 'off' : gate().toFixed(2);
  const node = state.live?.node;
  if (node) {
    const t = node.context.currentTime;
    node.parameters.get('attenuationLimitDb').setValueAtTime(limitDb(), t);
    node.parameters.get('gateThreshold').setValueAtTime(gate(), t);
  }
}

// Each model's module is compiled once and shared by the page and the
// worklet.
async function moduleFor(model) {
  state.modules[model] ??= Quelnix.compile({ model });
  return state.modules[model];
}
async function library(model) {
  state.libraries[model] ??= moduleFor(model).then((wasmModule) => Quelnix.load({ model, wasmModule }));
  return state.libraries[model];
}

// ---------------------------------------------------------------- decoding
// WAV is read here, at its own rate and channel count; anything else goes
// through the browser's decoder (at its context's rate).
function parseWav(bytes) {
  const v = new DataView(bytes);
  const tag = (o) => String.fromCharCode(v.getUint8(o), v.getUint8(o + 1), v.getUint8(o + 2), v.getUint8(o + 3));
  if (bytes.byteLength < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  let fmt = null;
  for (let o = 12; o + 8 <= bytes.byteLength; ) {
    const id = tag(o), size = v.getUint32(o + 4, true), body = o + 8;
    if (id === 'fmt ') {
      let format = v.getUint16(body, true);
      if (format === 0xfffe && size >= 26) format = v.getUint16(body + 24, true);
      fmt = { format, channels: v.getUint16(body + 2, true), rate: v.getUint32(body + 4, true),
              bits: v.getUint16(body + 14, true) };
    } else if (id === 'data' && fmt) {
      const { format, channels, rate, bits } = fmt;
      const width = bits / 8;
      const count = Math.floor(Math.min(size, bytes.byteLength - body) / width);
      const out = new Float32Array(count - (count % channels));
      for (let i = 0; i < out.length; i++) {
        const at = body + i * width;
        if (format === 3 && bits === 32) out[i] = v.getFloat32(at, true);
        else if (format === 1 && bits === 16) out[i] = v.getInt16(at, true) / 32768;
        else if (format === 1 && bits === 24)
          out[i] = ((v.getUint8(at) | (v.getUint8(at + 1) << 8) | (v.getInt8(at + 2) << 16))) / 8388608;
        else if (format === 1 && bits === 32) out[i] = v.getInt32(at, true) / 2147483648;
        else if (format === 1 && bits === 8) out[i] = (v.getUint8(at) - 128) / 128;
        else return null;
      }
      return channels <= 2 ? { samples: out, rate, channels } : null;
    }
    o = body + size + (size & 1);
  }
  return null;
}

async function decode(file) {
  const bytes = await file.arrayBuffer();
  const wav = parseWav(bytes);
  if (wav) return wav;
  const ctx = new OfflineAudioContext(1, 1, 48000);
  const buffer = await ctx.decodeAudioData(bytes);
  const channels = Math.min(2, buffer.numberOfChannels);
  const samples = new Float32Array(buffer.length * channels);
  for (let c = 0; c < channels; c++) {
    const data = buffer.getChannelData(c);
    for (let i = 0; i < buffer.length; i++) samples[i * channels + c] = data[i];
  }
  return { samples, rate: buffer.sampleRate, channels };
}

function wavBlob(samples, rate, channels) {
  const data = samples.length * 4;
  const v = new DataView(new ArrayBuffer(44 + data));
  const put = (o, s) => [...s].forEach((ch, i) => v.setUint8(o + i, ch.charCodeAt(0)));
  put(0, 'RIFF'); v.setUint32(4, 36 + data, true); put(8, 'WAVE'); put(12, 'fmt ');
  v.setUint32(16, 16, true); v.setUint16(20, 3, true); v.setUint16(22, channels, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * channels * 4, true);
  v.setUint16(32, channels * 4, true); v.setUint16(34, 32, true); put(36, 'data'); v.setUint32(40, data, true);
  new Float32Array(v.buffer, 44).set(samples);
  return new Blob([v.buffer], { type: 'audio/wav' });
}

// ------------------------------------------------------------- denoising
// The stream in blocks of a second, reading the voice probabilities as
// they come; the latency is flushed with zeros and cut from the front, so
// the result lines up with the input (as Quelnix.denoise gives it).
function denoiseFile(q, { samples, rate, channels }) {
  const d = q.createDenoiser({ sampleRate: rate, channels, attenuationLimitDb: limitDb(), gate: gate() });
  try {
    const lead = d.latency * channels;
    const work = new Float32Array(samples.length + lead);
    work.set(samples);
    const vad = [];
    const step = rate * channels;
    for (let at = 0; at < work.length; at += step) {
      const block = work.subarray(at, Math.min(work.length, at + step));
      d.process(block, block);
      vad.push(...d.readVoiceProbabilities());
    }
    return { output: work.slice(lead), vad: Float32Array.from(vad.slice(0, Math.ceil(samples.length / step * 100))) };
  } finally {
    d.destroy();
  }
}

async function onFile(file) {
  if (demo.busy) return;
  demo.busy = true;
  try {
    setStatus(`Reading ${file.name}…`);
    const input = await decode(file);
    const model = $('model').value;
    const q = await library(model);
    setStatus(`Denoising ${file.name}…`);
    await new Promise((r) => setTimeout(r, 0));
    const t0 = performance.now();
    const { output, vad } = denoiseFile(q, input);
    const ms = performance.now() - t0;
    const seconds = input.samples.length / input.channels / input.rate;
    demo.file = { name: file.name, rate: input.rate, channels: input.channels, input: input.samples, output, vad,
                  model, ms, attenuationLimitDb: limitDb(), gate: gate() };
    showResult(demo.file);
    setStatus(`${file.name}: ${seconds.toFixed(1)} s of ${input.channels === 2 ? 'stereo' : 'mono'} audio at ` +
              `${input.rate} Hz denoised in ${ms.toFixed(0)} ms (${(seconds * 1000 / ms).toFixed(0)}× real time, ` +
              `${model} model).`);
  } catch (e) {
    setStatus(`Could not denoise ${file.name}: ${e.message}`, true);
  } finally {
    demo.busy = false;
  }
}

// --------------------------------------------------------------- drawing
function mono(samples, channels) {
  if (channels === 1) return samples;
  const m = new Float32Array(samples.length / channels);
  for (let i = 0; i < m.length; i++) m[i] = 0.5 * (samples[2 * i] + samples[2 * i + 1]);
  return m;
}

// Radix-2 FFT, in place, on separate real and imaginary arrays.
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const a = (-2 * Math.PI) / len, wr = Math.cos(a), wi = Math.sin(a);
    for (let i = 0; i < n; i += len) {
      let cr = 1, ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const p = i + k, q = p + len / 2;
        const tr = re[q] * cr - im[q] * ci, ti = re[q] * ci + im[q] * cr;
        re[q] = re[p] - tr; im[q] = im[p] - ti; re[p] += tr; im[p] += ti;
        [cr, ci] = [cr * wr - ci * wi, cr * wi + ci * wr];
      }
    }
  }
}

// A perceptual colour ramp from near black through violet and orange to
// pale yellow.
const RAMP = [[4, 5, 14], [40, 11, 84], [101, 21, 110], [159, 42, 99], [212, 72, 66], [245, 125, 21], [250, 193, 39], [252, 255, 164]];
function colour(t) {
  const x = Math.max(0, Math.min(1, t)) * (RAMP.length - 1);
  const i = Math.min(RAMP.length - 2, Math.floor(x)), f = x - i;
  return RAMP[i].map((c, k) => c + (RAMP[i + 1][k] - c) * f);
}

function drawSpectrogram(canvas, samples, rate) {
  const ctx = canvas.getContext('2d');
  const W = canvas.width, H = canvas.height, N = 1024;
  const image = ctx.createImageData(W, H);
  const window = Float32Array.from({ length: N }, (_, i) => 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / N));
  const re = new Float32Array(N), im = new Float32Array(N);
  const top = Math.min(N / 2, Math.round((N * 16000) / rate)); // up to 16 kHz
  // Levels in dB of full scale (a full-scale sine peaks at 0), shown over
  // 90 dB: both pictures share one scale, so the removed noise shows.
  const full = 20 * Math.log10(N / 4);
  for (let x = 0; x < W; x++) {
    const start = Math.floor(((samples.length - N) * x) / W);
    for (let i = 0; i < N; i++) { re[i] = (samples[start + i] ?? 0) * window[i]; im[i] = 0; }
    fft(re, im);
    for (let y = 0; y < H; y++) {
      const bin = Math.round(((H - 1 - y) / (H - 1)) * (top - 1));
      const db = 10 * Math.log10(re[bin] * re[bin] + im[bin] * im[bin] + 1e-20) - full;
      const [r, g, b] = colour((db + 100) / 90);
      const o = 4 * (y * W + x);
      image.data[o] = r; image.data[o + 1] = g; image.data[o + 2] = b; image.data[o + 3] = 255;
    }
  }
  ctx.putImageData(image, 0, 0);
}

function drawVad(canvas, vad) {
  const ctx = canvas.getContext('2d');
  const W = canvas.width, H = canvas.height;
  ctx.clearRect(0, 0, W, H);
  ctx.strokeStyle = '#26313d';
  ctx.setLineDash([4, 6]);
  ctx.beginPath(); ctx.moveTo(0, H / 2); ctx.lineTo(W, H / 2); ctx.stroke();
  ctx.setLineDash([]);
  if (vad.length === 0) return;
  const y = (p) => H - 6 - p * (H - 12);
  const grad = ctx.createLinearGradient(0, 0, 0, H);
  grad.addColorStop(0, 'rgba(61,220,151,0.45)'); grad.addColorStop(1, 'rgba(61,220,151,0.02)');
  ctx.beginPath(); ctx.moveTo(0, H);
  for (let i = 0; i < vad.length; i++) ctx.lineTo((i / (vad.length - 1 || 1)) * W, y(vad[i]));
  ctx.lineTo(W, H); ctx.closePath(); ctx.fillStyle = grad; ctx.fill();
  ctx.beginPath();
  for (let i = 0; i < vad.length; i++) ctx.lineTo((i / (vad.length - 1 || 1)) * W, y(vad[i]));
  ctx.strokeStyle = '#3ddc97'; ctx.lineWidth = 2; ctx.stroke();
}

function showResult({ input, output, rate, channels, vad }) {
  $('results').hidden = false;
  for (const [id, samples] of [['in', input], ['out', output]]) {
    const url = URL.createObjectURL(wavBlob(samples, rate, channels));
    const player = $(`play-${id}`);
    if (player.src) URL.revokeObjectURL(player.src);
    player.src = url;
    if (id === 'out') $('download').href = url;
    drawSpectrogram($(`spectrogram-${id}`), mono(samples, channels), rate);
  }
  drawVad($('vad'), vad);
  const voiced = vad.filter((p) => p >= 0.5).length;
  $('vad-summary').textContent = vad.length ? `voice in ${Math.round((100 * voiced) / vad.length)}% of the 10-ms frames` : '';
}

// ------------------------------------------------------------------ live
function showVoice(p) {
  $('vad-bar').style.width = `${Math.round(p * 100)}%`;
  const speaking = p >= 0.5;
  $('speaking').textContent = speaking ? 'Speaking' : 'No voice';
  $('speaking').classList.toggle('voice', speaking);
}

async function startLive() {
  const model = $('model').value;
  const wasmModule = await moduleFor(model);
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1 },
  });
  const ctx = new AudioContext();
  await ctx.audioWorklet.addModule(new URL('../quelnix-processor.js', import.meta.url));
  await ctx.audioWorklet.addModule(new URL('tap-processor.js', import.meta.url));
  const mic = ctx.createMediaStreamSource(stream);
  const node = new AudioWorkletNode(ctx, 'quelnix', {
    numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1, channelCountMode: 'explicit', outputChannelCount: [1],
    processorOptions: { wasmModule, model, channels: 1 },
  });
  const tap = new AudioWorkletNode(ctx, 'quelnix-tap', {
    numberOfInputs: 2, numberOfOutputs: 0, channelCount: 1, channelCountMode: 'explicit',
    processorOptions: { seconds: 60 },
  });
  const live = (demo.live = { model, rate: ctx.sampleRate, latency: null, vad: [], input: [], output: [], error: null });
  const ready = new Promise((resolve, reject) => {
    node.port.onmessage = ({ data }) => {
      if (data.type === 'ready') { live.latency = data.latency; resolve(data); }
      else if (data.type === 'vad') { live.vad.push(...data.probabilities); showVoice(data.voiceProbability); }
      else if (data.type === 'error') { live.error = data.message; reject(new Error(data.message)); }
    };
  });
  tap.port.onmessage = ({ data: [a, b] }) => { live.input.push(a); live.output.push(b); };
  const monitor = ctx.createGain();
  monitor.gain.value = $('monitor').checked ? 1 : 0;
  mic.connect(node);
  mic.connect(tap, 0, 0);
  node.connect(tap, 0, 1);
  node.connect(monitor).connect(ctx.destination);
  state.live = { ctx, stream, node, monitor };
  showControls();
  const info = await ready;
  $('live-info').textContent = `${ctx.sampleRate} Hz, latency ${(info.latencySeconds * 1000).toFixed(1)} ms, ${model}`;
}

function join(chunks) {
  const out = new Float32Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) { out.set(c, at); at += c.length; }
  return out;
}

async function stopLive() {
  const { ctx, stream } = state.live;
  state.live = null;
  stream.getTracks().forEach((t) => t.stop());
  await ctx.close();
  const live = demo.live;
  if (live.input.length > 0) {
    showResult({ input: join(live.input), output: join(live.output), rate: live.rate, channels: 1,
                 vad: Float32Array.from(live.vad) });
    setStatus('Live take: the microphone and the denoised result, as recorded.');
  }
}

async function toggleLive() {
  const button = $('live');
  button.disabled = true;
  try {
    if (state.live) {
      await stopLive();
      button.classList.remove('on');
      $('live-label').textContent = 'Live microphone';
      showVoice(0);
      $('speaking').textContent = '—';
    } else {
      await startLive();
      button.classList.add('on');
      $('live-label').textContent = 'Stop';
      setStatus('Listening: speak, and watch the voice probability.');
    }
  } catch (e) {
    setStatus(`Live microphone: ${e.message}`, true);
    if (state.live) await stopLive().catch(() => {});
  } finally {
    button.disabled = false;
  }
}

// ------------------------------------------------------------------ wiring
$('file').addEventListener('change', (e) => e.target.files[0] && onFile(e.target.files[0]));
const drop = $('drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  if (e.dataTransfer.files[0]) onFile(e.dataTransfer.files[0]);
});
$('limit').addEventListener('input', showControls);
$('gate').addEventListener('input', showControls);
$('monitor').addEventListener('change', () => {
  if (state.live) state.live.monitor.gain.value = $('monitor').checked ? 1 : 0;
});
$('live').addEventListener('click', toggleLive);
showControls();

library('int8').then(
  (q) => {
    $('version').textContent = `Quelnix ${q.version}`;
    setStatus('Ready: drop a recording with some noise in it, or try the microphone.');
    demo.ready = true;
  },
  (e) => setStatus(`The denoiser could not be loaded: ${e.message}`, true),
);
