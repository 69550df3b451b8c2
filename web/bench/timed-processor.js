// The Quelnix processor with each render quantum timed on the shared clock
// (clock-worker.js); posts { type: 'times', times } (microseconds) once
// `quanta` quanta are done.
import { QuelnixProcessor } from '../quelnix-processor.js';

class TimedProcessor extends QuelnixProcessor {
  constructor(options) {
    super(options);
    this.clock = new Int32Array(options.processorOptions.clock);
    this.times = new Float64Array(options.processorOptions.quanta);
    this.done = 0;
  }

  process(inputs, outputs, parameters) {
    const start = Atomics.load(this.clock, 0);
    const alive = super.process(inputs, outputs, parameters);
    const end = Atomics.load(this.clock, 0);
    if (this.done < this.times.length) {
      this.times[this.done++] = (end - start) | 0;
      if (this.done === this.times.length) this.port.postMessage({ type: 'times', times: this.times });
    }
    return alive;
  }
}

registerProcessor('quelnix-timed', TimedProcessor);
