// Playing the song being written: the player's render worker (worker.js)
// and audio thread (worklet.js), fed each new build of the song. A build
// takes over at a row a little ahead of what is heard, with the exact state
// the new song has there; until it is ready the old one plays on. Muting is
// a build of its own (the same image, other devices muted): what is heard is
// exactly the render with those devices muted.
const kSampleRate = 44100;

export class Playback {
  // onChange(playback) after anything the page shows changes; onHeard(ms,
  // id) when a build's first changed sample has gone to the audio thread.
  constructor({ onChange = () => {}, onHeard = () => {}, onError = () => {} } = {}) {
    Object.assign(this, { onChange, onHeard, onError });
    this.worker = null;
    this.ready = false;
    this.ctx = null;
    this.node = null;
    this.starting = null;
    this.wantPlaying = false;
    this.epoch = 0;
    this.frame = 0;           // the song frame heard
    this.rowStarts = null;    // of the build playing
    this.image = null;        // the build playing or on its way
    this.muted = new Set();   // device indices
    this.loop = null;         // {from, to} rows
    this.buildId = 0;
    this.heard = [];          // edit-to-sound times, ms
    this.lastTakeOver = null; // {id, row, pos}
    this.ended = false;
  }

  // Opens the render worker with the song's first build.
  open(image) {
    this.image = image;
    return new Promise((resolve, reject) => {
      const worker = new Worker('worker.js');
      this.worker = worker;
      worker.onerror = (e) => {
        e.preventDefault();
        reject(new Error(e.message || 'worker.js did not start'));
      };
      worker.onmessage = ({ data: m }) => {
        if (m.type === 'ready') {
          this.ready = true;
          worker.postMessage({ type: 'clock' });
          resolve();
        } else if (m.type === 'clock') {
          this.rowStarts = m.rowStarts;
        } else if (m.type === 'took-over') {
          this.lastTakeOver = m;
          this.rowStarts = m.rowStarts;
        } else if (m.type === 'heard') {
          this.heard.push(m.ms);
          this.onHeard(m.ms, m.id);
        } else if (m.type === 'seeked') {
          if (m.epoch === this.epoch) this.seeking = false;
          if (m.rowStarts) this.rowStarts = m.rowStarts;
        } else if (m.type === 'error') {
          this.onError(new Error(m.message));
          reject(new Error(m.message));
        }
        this.onChange(this);
      };
      worker.postMessage({ type: 'open', image, recent: true, meters: true });
    });
  }

  // The row heard (of the build playing).
  row() {
    const starts = this.rowStarts;
    if (!starts || starts.length === 0) return 0;
    let low = 0, high = starts.length - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (starts[mid] <= this.frame) low = mid; else high = mid - 1;
    }
    return Math.min(low, starts.length - 2);
  }

  rows() {
    return this.rowStarts ? this.rowStarts.length - 1 : 0;
  }

  // A new build of the song; `since` is when the edit was made (the clock
  // both threads share: performance.timeOrigin + performance.now()).
  build(image, since = performance.timeOrigin + performance.now()) {
    this.image = image;
    this.ended = false;
    this.worker.postMessage({ type: 'build', image, id: ++this.buildId, since, muted: [...this.muted] });
  }

  setMuted(indices) {
    this.muted = new Set(indices);
    if (this.image) this.build(this.image);
  }

  // Rows from..to (to not played) again and again; null ends the loop.
  setLoop(range) {
    this.loop = range;
    this.worker.postMessage({ type: 'loop', from: range ? range.from : null, to: range ? range.to : null });
    const row = this.row();
    if (range && (row < range.from || row >= range.to)) this.seek(range.from);
    this.onChange(this);
  }

  seek(row) {
    if (!this.ready) return;
    row = Math.max(0, Math.min(row, this.rows()));
    this.epoch++;
    this.frame = this.rowStarts ? this.rowStarts[row] : 0;
    this.ended = false;
    this.seeking = true;
    this.worker.postMessage({ type: 'seek', row, epoch: this.epoch, frame: this.frame });
    this.onChange(this);
  }

  async startAudio() {
    const ctx = new AudioContext({ sampleRate: kSampleRate, latencyHint: 'interactive' });
    await ctx.audioWorklet.addModule('worklet.js');
    const node = new AudioWorkletNode(ctx, 'quillmoor-queue',
                                      { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
    node.connect(ctx.destination);
    node.port.onmessage = ({ data: r }) => {
      if (r.type === 'captured') {
        if (this.onCaptured) this.onCaptured(r.capture);
        return;
      }
      if (r.epoch !== this.epoch) return;
      this.frame = r.frame;
      this.levels = r.levels;  // each device's peak, by device index
      if (r.ended && !this.ended) {
        this.ended = true;
        this.pause();
      }
      this.onChange(this);
    };
    const channel = new MessageChannel();
    node.port.postMessage({ type: 'feed', port: channel.port1 }, [channel.port1]);
    this.worker.postMessage({ type: 'feed', port: channel.port2 }, [channel.port2]);
    this.worker.postMessage({ type: 'play' });
    Object.assign(this, { ctx, node });
  }

  async play() {
    if (!this.ready || this.wantPlaying) return;
    if (this.ended) this.seek(this.loop ? this.loop.from : 0);
    this.wantPlaying = true;
    this.onChange(this);
    if (!this.ctx) {
      if (!this.starting) this.starting = this.startAudio().finally(() => { this.starting = null; });
      await this.starting;
    }
    if (this.wantPlaying) await this.ctx.resume();
    this.onChange(this);
  }

  async pause() {
    this.wantPlaying = false;
    this.onChange(this);
    if (this.ctx) await this.ctx.suspend();
  }

  // Back to the start (of the loop, when there is one), paused.
  async stop() {
    await this.pause();
    this.seek(this.loop ? this.loop.from : 0);
  }

  playing() {
    return this.wantPlaying && this.ctx && this.ctx.state === 'running';
  }

  // For the browser test: what the audio thread plays from now on, by
  // stream position, until taken.
  capture(on) {
    return new Promise((resolve) => {
      if (on) {
        this.node.port.postMessage({ type: 'capture', on: true });
        resolve(null);
      } else {
        this.onCaptured = (c) => {
          this.onCaptured = null;
          resolve(c);
        };
        this.node.port.postMessage({ type: 'captured' });
      }
    });
  }
}
