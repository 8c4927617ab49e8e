// The render worker: the engine (WebAssembly) renders the song ahead of the
// audio thread and posts the frames to its queue; or, asked for a WAV file,
// renders rows into one.
importScripts('quillmoor.js');

const kChunkFrames = 4096;
const kAheadFrames = 44100;  // a second queued: far more than one chunk takes to render
const kSampleRate = 44100;

let engine = null;  // the module
let song = 0;       // qm_song*
let out = 0;        // a chunk's interleaved floats in the module's memory
let feed = null;    // to the audio thread
let epoch = 0;
let sent = 0;       // frames posted in this epoch
let played = 0;     // frames the audio thread has played of them
let playing = false;
let ended = false;

async function fetchBytes(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

function copyIn(bytes) {
  const at = engine._malloc(Math.max(bytes.length, 1));
  engine.HEAPU8.set(bytes, at);
  return at;
}

async function open() {
  const [wasm, image, bank] = await Promise.all(
      [fetchBytes('quillmoor.wasm'), fetchBytes('quillmoor.img'), fetchBytes('quillmoor.dls')]);
  engine = await createQuillmoor({wasmBinary: wasm});
  const imageAt = copyIn(image), bankAt = copyIn(bank);
  const errorAt = engine._malloc(256);
  song = engine._qm_open(imageAt, image.length, bankAt, bank.length, errorAt, 256);
  const error = engine.UTF8ToString(errorAt);
  engine._free(imageAt);
  engine._free(bankAt);
  engine._free(errorAt);
  if (!song) throw new Error(error);
  out = engine._malloc(kChunkFrames * 2 * 4);
}

// Renders chunks until the queue holds a second, or the song ends.
function fill() {
  while (playing && !ended && sent - played < kAheadFrames) {
    const frame = Number(engine._qm_frame(song));
    const n = engine._qm_render_f32(song, out, kChunkFrames);
    if (n === 0) {
      ended = true;
      feed.postMessage({type: 'end', epoch});
      break;
    }
    const both = engine.HEAPF32.subarray(out >> 2, (out >> 2) + 2 * n);
    const left = new Float32Array(n), right = new Float32Array(n);
    for (let i = 0; i < n; ++i) {
      left[i] = both[2 * i];
      right[i] = both[2 * i + 1];
    }
    feed.postMessage({type: 'chunk', epoch, frame, left, right}, [left.buffer, right.buffer]);
    sent += n;
  }
}

function seek(row) {
  engine._qm_seek(song, row);
  epoch++;
  sent = played = 0;
  ended = false;
  feed.postMessage({type: 'flush', epoch, frame: Number(engine._qm_frame(song))});
  fill();
}

function wavHeader(dataBytes) {
  const h = new DataView(new ArrayBuffer(44));
  const text = (at, s) => [...s].forEach((c, i) => h.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  h.setUint32(4, dataBytes + 36, true);
  text(8, 'WAVEfmt ');
  h.setUint32(16, 16, true);
  h.setUint16(20, 1, true);
  h.setUint16(22, 2, true);
  h.setUint32(24, kSampleRate, true);
  h.setUint32(28, 4 * kSampleRate, true);
  h.setUint16(32, 4, true);
  h.setUint16(34, 16, true);
  text(36, 'data');
  h.setUint32(40, dataBytes, true);
  return new Uint8Array(h.buffer);
}

// The first `rows` rows (all when rows < 0) as a WAV file laid out as the
// native render writes it, with its SHA-256.
async function renderWav(rows) {
  engine._qm_seek(song, 0);
  const total = engine._qm_rows(song);
  const last = rows < 0 || rows > total ? total : rows;
  const pieces = [];
  let bytes = 0;
  const pcm = engine._malloc(kChunkFrames * 4);
  let nextProgress = 0;
  while (engine._qm_row(song) < last) {
    // Whole rows: never past the end of the last one asked for.
    const n = engine._qm_render_s16(song, pcm, Math.min(kChunkFrames, engine._qm_row_frames_left(song)));
    if (n === 0) break;
    pieces.push(engine.HEAPU8.slice(pcm, pcm + 4 * n));
    bytes += 4 * n;
    const row = engine._qm_row(song);
    if (row >= nextProgress) {
      postMessage({type: 'progress', row, rows: last});
      nextProgress = row + 16;
    }
  }
  engine._free(pcm);
  const wav = new Uint8Array(44 + bytes);
  wav.set(wavHeader(bytes), 0);
  let at = 44;
  for (const p of pieces) {
    wav.set(p, at);
    at += p.length;
  }
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', wav));
  const sha256 = [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
  postMessage({type: 'wav', wav, sha256, rows: last}, [wav.buffer]);
}

onmessage = async (e) => {
  const m = e.data;
  try {
    if (m.type === 'open') {
      await open();
      postMessage({type: 'ready', rows: engine._qm_rows(song)});
    } else if (m.type === 'feed') {
      feed = m.port;
      feed.onmessage = (f) => {
        if (f.data.type === 'played' && f.data.epoch === epoch) {
          played = f.data.played;
          fill();
        }
      };
    } else if (m.type === 'play') {
      playing = true;
      fill();
    } else if (m.type === 'seek') {
      seek(m.row);
      postMessage({type: 'seeked', row: m.row});
    } else if (m.type === 'wav') {
      await renderWav(m.rows);
    }
  } catch (error) {
    postMessage({type: 'error', message: String(error && error.message || error)});
  }
};
