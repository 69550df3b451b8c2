// A microsecond clock for the AudioWorklet, which has no performance.now():
// this worker keeps writing the time into shared memory (wrapping int32).
onmessage = ({ data }) => {
  const now = new Int32Array(data);
  for (;;) Atomics.store(now, 0, Math.round(performance.now() * 1000) | 0);
};
