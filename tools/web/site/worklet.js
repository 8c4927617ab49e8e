// The audio thread's side of the player: a queue of frames that the render
// worker fills through a MessagePort. Plays them, counts underruns (a quantum
// that the queue could not fill while the song was playing) and reports the
// song position to the page, under the number of the page's last seek.
//
// Frames have stream positions within their epoch: a splice (a new build of
// the song taking over) drops what was queued from its position on; when
// that position was already played, as many of the new frames are skipped,
// so the stream never stops.
const kReportFrames = 4096;  // about ten reports a second
const kAckFrames = 1024;     // how often the worker hears what was played
const kPrimeFrames = 16384;  // queued before playing starts (or starts again after a seek)

class QueuePlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunks = [];  // {epoch, frame, left, right} in song order
    this.offset = 0;   // frames of chunks[0] already played
    this.queued = 0;   // frames in the chunks not yet played
    this.epoch = 0;
    this.waiting = true;  // since the start or a seek, until kPrimeFrames are queued: silence is expected
    this.ended = false;
    this.frame = 0;       // song frame of the next output frame
    this.played = 0;      // frames played in this epoch (its stream position)
    this.tail = 0;        // the stream position after the last frame queued
    this.skip = 0;        // frames of the next chunks to drop (a splice came late)
    this.splices = 0;     // splices so far: a chunk is of the build that came after as many
    this.capture = null;  // for the browser test: what is played, by stream position
    this.levels = null;   // each device's peak in the chunk playing (an editor's meters)
    this.underruns = 0;
    this.peak = 0;
    this.sinceReport = 0;
    this.sinceAck = 0;
    this.feed = null;
    this.port.onmessage = (e) => {
      if (e.data.type === 'capture') {
        this.capture = e.data.on ? {epoch: this.epoch, pieces: []} : null;
      } else if (e.data.type === 'captured') {
        this.port.postMessage({type: 'captured', capture: this.capture});
        this.capture = null;
      } else if (e.data.type === 'feed') {
        this.feed = e.data.port;
        this.feed.onmessage = (m) => this.take(m.data);
      }
    };
  }

  take(m) {
    if (m.type === 'chunk') {
      if (m.epoch !== this.epoch) return;
      m.pos = this.tail;
      m.build = this.splices;
      this.tail += m.left.length;
      if (this.skip > 0) {
        const drop = Math.min(this.skip, m.left.length);
        this.skip -= drop;
        if (drop === m.left.length) return;
        m.left = m.left.subarray(drop);
        m.right = m.right.subarray(drop);
        m.frame += drop;
        m.pos += drop;
      }
      if (this.chunks.length === 0 && this.waiting) this.frame = m.frame;
      this.chunks.push(m);
      this.queued += m.left.length;
      if (this.queued >= kPrimeFrames) this.waiting = false;
    } else if (m.type === 'splice' && m.epoch === this.epoch) {
      this.splice(m.at);
    } else if (m.type === 'flush') {
      this.epoch = m.epoch;
      this.frame = m.frame;
      this.chunks = [];
      this.queued = 0;
      this.offset = 0;
      this.played = 0;
      this.tail = 0;
      this.skip = 0;
      this.waiting = true;
      this.ended = false;
    } else if (m.type === 'end' && m.epoch === this.epoch) {
      this.ended = true;
      this.waiting = false;
    }
  }

  // Drops the frames queued from stream position `at` on; the next ones
  // queued start there (or, when it was played already, as far past it as
  // the stream has gone).
  splice(at) {
    while (this.chunks.length > 0) {
      const c = this.chunks[this.chunks.length - 1];
      if (c.pos >= at && this.chunks.length > 1) {
        this.chunks.pop();
        this.queued -= c.left.length;
        continue;
      }
      const keep = Math.max(at - c.pos, this.chunks.length === 1 ? this.offset : 0);
      if (keep < c.left.length) {
        this.queued -= c.left.length - keep;
        c.left = c.left.subarray(0, keep);
        c.right = c.right.subarray(0, keep);
      }
      if (c.left.length === this.offset && this.chunks.length === 1) {
        this.chunks.pop();
        this.offset = 0;
      }
      break;
    }
    this.tail = at;
    this.splices++;
    this.skip = Math.max(0, this.played - at);
    this.ended = false;
  }

  process(inputs, outputs) {
    const left = outputs[0][0];
    const right = outputs[0][1] || left;
    const n = left.length;
    let i = 0;
    while (i < n && this.chunks.length > 0 && !this.waiting) {
      const c = this.chunks[0];
      if (c.levels) this.levels = c.levels;
      const take = Math.min(n - i, c.left.length - this.offset);
      left.set(c.left.subarray(this.offset, this.offset + take), i);
      right.set(c.right.subarray(this.offset, this.offset + take), i);
      if (this.capture && this.capture.epoch === this.epoch) {
        this.capture.pieces.push({pos: c.pos + this.offset, frame: c.frame + this.offset, build: c.build,
                                  left: c.left.slice(this.offset, this.offset + take),
                                  right: c.right.slice(this.offset, this.offset + take)});
      }
      for (let k = i; k < i + take; ++k) this.peak = Math.max(this.peak, Math.abs(left[k]), Math.abs(right[k]));
      i += take;
      this.offset += take;
      this.queued -= take;
      if (this.offset === c.left.length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
    if (i < n) {
      left.fill(0, i);
      right.fill(0, i);
      if (!this.waiting && !(this.ended && this.chunks.length === 0)) this.underruns++;
    }
    // The song frame of the next output frame: a new build's rows may start elsewhere.
    this.frame = this.chunks.length > 0 ? this.chunks[0].frame + this.offset : this.frame + i;
    this.played += i;
    this.sinceAck += n;
    this.sinceReport += n;
    if (this.feed && this.sinceAck >= kAckFrames) {
      this.sinceAck = 0;
      this.feed.postMessage({type: 'played', epoch: this.epoch, played: this.played});
    }
    if (this.sinceReport >= kReportFrames) {
      this.sinceReport = 0;
      this.port.postMessage({
        epoch: this.epoch, frame: this.frame, underruns: this.underruns, peak: this.peak,
        ended: this.ended && this.chunks.length === 0, waiting: this.waiting, levels: this.levels,
      });
      this.peak = 0;
    }
    return true;
  }
}

registerProcessor('quillmoor-queue', QueuePlayer);
