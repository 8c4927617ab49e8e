// The render worker: the engine (WebAssembly) renders the song ahead of the
// audio thread and posts the frames to its queue; or, asked for a WAV file,
// renders rows into one.
//
// A seek renders silently to its row from the nearest state the library
// holds (it keeps one every kKeptStateRows rows it passes, within
// kKeptStateBytes) or, when that is further back, from one of the states the
// site ships (states/ROW.state, one every kShippedStateRows rows, written by
// the native engine), fetched when a seek needs it. The library checks a
// state's hash and the song's clock before it takes one; a state that does
// not come, or is refused, only makes that seek render from further back.
//
// The page numbers its seeks (epochs): the frames of a seek go out under its
// number, so that the audio thread drops whatever was queued before it.
//
// A new build of the song (the studio's editor) takes over without a gap:
// it is opened beside the one playing, takes that one's state where the two
// agree (qm_continue_from), renders on in steps between the chunks of the
// old one until it reaches a row the audio thread has not played yet, a
// little ahead of it, and there replaces what was queued from that row on
// (a splice at that stream position). Until then the old build plays on.

const kChunkFrames = 4096;
const kAheadFrames = 44100;  // a second queued: far more than one chunk takes to render
const kSampleRate = 44100;
const kKeptStateRows = 128;  // the spacing of the states the library keeps as it plays
// About 7 MB a state: the first few, the start's included, for seeks back
// without the network; the shipped ones serve the rest. The module's memory
// never shrinks, so this bound is most of what it grows by.
const kKeptStateBytes = 40 << 20;
const kShippedStateRows = 64;  // the site's states/ROW.state
const kQmOk = 0;

let engine = null;  // the module
let song = 0;       // qm_song* being played
const unshipped = new Set();  // rows whose shipped state did not come or was refused
let seekTarget = null;  // the row a seek is on its way to
let seekFrame = 0;      // and its first frame
let pendingSeek = null;  // a row asked for while a seek was under way
const kSeekStepRows = 8;  // rows rendered between two looks at the messages during a seek
let out = 0;        // a chunk's interleaved floats in the module's memory
let feed = null;    // to the audio thread
let epoch = 0;       // the page's number of the last seek
let sent = 0;       // frames posted in this epoch
let played = 0;     // frames the audio thread has played of them
let playing = false;
let ended = false;
// Stream position `pos` of this epoch plays song frame `frame` of the build
// playing (a splice moves it: the new build's rows may start elsewhere).
let base = {pos: 0, frame: 0};
let building = null;  // the new build on its way: {song, id, differs, since}
let firstChange = null;  // a build's first changed row, until it is queued: {row, id, since}
let bundledAgrees = Infinity;  // rows the song playing shares with the shipped song: its states serve those
let loop = null;  // rows {from, to}: played again and again, from the first row's pinned state
let recentStates = false;  // an editor's: states every few rows near the play position
let metering = false;      // an editor's: each device's peak goes with the frames
let peaksAt = 0;           // the module's copy of them
// Every 8 rows (about a second of the song in this project), five: they
// reach back over the rows rendered ahead and the bar playing, where edits
// land.
const kRecentRows = 8;
const kRecentCount = 5;
// How far ahead of what the audio thread has played a new build takes
// over: the time its rows take to come through the queue.
const kTakeOverLeadFrames = 4096;

// A failure that names the site's file at fault, for the page to explain.
class FileError extends Error {
  constructor(file, kind, message) {
    super(message);
    this.file = file;
    this.kind = kind;
  }
}

// The bytes of a file of the site, read in pieces so that the page can show
// how much has come.
async function fetchBytes(url, onProgress) {
  let response;
  try {
    response = await fetch(url);
  } catch (error) {
    throw new FileError(url, 'data', `${url} could not be fetched (${error.message || error})`);
  }
  if (!response.ok) throw new FileError(url, 'data', `${url}: HTTP ${response.status} ${response.statusText}`);
  const total = Number(response.headers.get('content-length')) || 0;
  const reader = response.body.getReader();
  const pieces = [];
  let loaded = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    pieces.push(value);
    loaded += value.length;
    onProgress(loaded, Math.max(total, loaded));
  }
  const bytes = new Uint8Array(loaded);
  let at = 0;
  for (const p of pieces) {
    bytes.set(p, at);
    at += p.length;
  }
  onProgress(loaded, loaded);
  return bytes;
}

// The current time on a clock the page shares (performance.now() starts
// where each thread does).
function now() {
  return performance.timeOrigin + performance.now();
}

function copyIn(bytes) {
  const at = engine._malloc(Math.max(bytes.length, 1));
  engine.HEAPU8.set(bytes, at);
  return at;
}

let sources = null;  // the image and bank bytes

// A copy of the song in the module; throws with the library's reason.
function openCopy(image = sources.image) {
  const {bank} = sources;
  const imageAt = copyIn(image), bankAt = copyIn(bank), errorAt = engine._malloc(256);
  const copy = engine._qm_open(imageAt, image.length, bankAt, bank.length, errorAt, 256);
  const error = engine.UTF8ToString(errorAt);
  engine._free(imageAt);
  engine._free(bankAt);
  engine._free(errorAt);
  if (!copy) throw new Error(`the song image or the sound bank cannot be opened: ${error}`);
  return copy;
}

// The copies of the song open, and the module's memory, for the page to show
// (and the browser test to check that one player holds one copy).
function stats() {
  return {copies: song ? 1 : 0, memory: engine ? engine.HEAPU8.length : 0};
}

// The smallest module that uses a SIMD instruction (i8x16.splat, then
// i8x16.popcnt): a browser that validates it runs the SIMD build of the
// engine; any other the build without SIMD. Both give the same samples.
const kSimdProbe = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0,
                                   65, 0, 253, 15, 253, 98, 11]);
const engineName = WebAssembly.validate(kSimdProbe) ? 'quillmoor' : 'quillmoor-scalar';

async function open(given) {
  try {
    importScripts(`${engineName}.js`);
  } catch (error) {
    throw new FileError(`${engineName}.js`, 'script', String(error.message || error));
  }
  // The three files come at once; the page hears the sum of what came.
  const files = [`${engineName}.wasm`, 'quillmoor.img', 'quillmoor.dls'];
  // An editor's own build is played in place of the shipped image.
  const loaded = files.map(() => 0), totals = files.map(() => 0);
  const progress = (i) => (done, total) => {
    loaded[i] = done;
    totals[i] = total;
    postMessage({type: 'loading', loaded: loaded.reduce((a, b) => a + b), total: totals.reduce((a, b) => a + b),
                 known: totals.every((t) => t > 0)});
  };
  const [wasm, image, bank] = await Promise.all(files.map((f, i) => fetchBytes(f, progress(i))));
  try {
    engine = await createQuillmoor({wasmBinary: wasm});
  } catch (error) {
    throw new FileError(`${engineName}.wasm`, 'data', `the engine cannot start: ${error.message || error}`);
  }
  sources = {image, bank, shipped: image};
  recentStates = Boolean(given && given.recent);
  if (given && given.image) {
    bundledAgrees = differingRow(image, given.image);
    sources.image = given.image;
  }
  song = openCopy();
  engine._qm_set_kept_states(song, kKeptStateRows, kKeptStateBytes);
  if (recentStates) engine._qm_set_recent_states(song, kRecentRows, kRecentCount);
  metering = Boolean(given && given.meters);
  if (metering) startMetering(song);
  out = engine._malloc(kChunkFrames * 2 * 4);
}

// Meters on a handle, with room for its devices' peaks.
const kMaxDevices = 256;  // device numbers are bytes
function startMetering(handle) {
  engine._qm_set_metering(handle, 1);
  if (!peaksAt) peaksAt = engine._malloc(kMaxDevices * 4);
}

// The first row at which two images may sound different (by the library's rule).
function differingRow(a, b) {
  const one = copyIn(a), two = copyIn(b);
  const d = engine._qm_image_first_differing_row(one, a.length, two, b.length);
  engine._free(one);
  engine._free(two);
  return d;
}

// The rows a build shares with the shipped song, whose states the site has:
// none with a device muted (the states are the whole mix's).
function shippedAgreement(image, muted) {
  return muted && muted.length ? 0 : differingRow(sources.shipped, image);
}

// Before a seek to `row`: when a shipped state lies between the row and
// where the library would render from, it is fetched and restored. The row
// restored, or -1 when none was.
async function restoreShipped(row, into = song, agrees = bundledAgrees) {
  const shipped = Math.floor(Math.min(row, agrees) / kShippedStateRows) * kShippedStateRows;
  if (shipped === 0 || unshipped.has(shipped) || engine._qm_seek_start_row(into, row) >= shipped) return -1;
  let bytes = null;
  try {
    const response = await fetch(`states/${shipped}.state`);
    if (response.ok) bytes = new Uint8Array(await response.arrayBuffer());
  } catch {
    bytes = null;  // offline: the seek renders from further back
  }
  if (!bytes) {
    unshipped.add(shipped);
    return -1;
  }
  const at = copyIn(bytes);
  // A newer build, or a seek, may have closed the handle meanwhile.
  if (into !== song && (!building || building.song !== into)) {
    engine._free(at);
    return -1;
  }
  const status = engine._qm_restore_state(into, at, bytes.length);
  engine._free(at);
  if (status !== kQmOk) {
    unshipped.add(shipped);
    return -1;
  }
  return shipped;
}

// Posts the n frames just rendered into `out` to the audio thread.
function postChunk(n) {
  const frame = base.frame + (sent - base.pos);
  const both = engine.HEAPF32.subarray(out >> 2, (out >> 2) + 2 * n);
  const left = new Float32Array(n), right = new Float32Array(n);
  for (let i = 0; i < n; ++i) {
    left[i] = both[2 * i];
    right[i] = both[2 * i + 1];
  }
  let levels = null;
  if (metering) {
    const count = engine._qm_device_peaks(song, peaksAt, kMaxDevices);
    levels = engine.HEAPF32.slice(peaksAt >> 2, (peaksAt >> 2) + count);
  }
  if (feed) feed.postMessage({type: 'chunk', epoch, frame, left, right, levels}, [left.buffer, right.buffer]);
  sent += n;
}

// Renders chunks until the queue holds a second, or the song ends.
function fill() {
  while (playing && !ended && seekTarget === null && sent - played < kAheadFrames) {
    let most = kChunkFrames;
    if (loop) {
      // Up to the loop's end, then on from its first row: the stream goes on.
      const left = Number(engine._qm_row_start_frame(song, loop.to)) - Number(engine._qm_frame(song));
      if (left <= 0) {
        engine._qm_seek(song, loop.from);
        base = {pos: sent, frame: Number(engine._qm_row_start_frame(song, loop.from))};
        continue;
      }
      most = Math.min(most, left);
    }
    const n = engine._qm_render_f32(song, out, most);
    if (n === 0) {
      ended = true;
      feed.postMessage({type: 'end', epoch});
      break;
    }
    postChunk(n);
    if (firstChange && Number(engine._qm_frame(song)) > Number(engine._qm_row_start_frame(song, firstChange.row))) changeQueued();
  }
}

// A build's first changed sample has gone to the audio thread.
function changeQueued() {
  postMessage({type: 'heard', id: firstChange.id, ms: now() - firstChange.since});
  firstChange = null;
}

// Where each row of the build playing starts, and its end.
function rowStarts() {
  const rows = engine._qm_rows(song);
  const starts = new Float64Array(rows + 1);
  for (let r = 0; r <= rows; ++r) starts[r] = Number(engine._qm_row_start_frame(song, r));
  return starts;
}

// The first row of the build playing that starts at or after stream
// position `pos` (its row count past the end).
function rowFrom(pos) {
  const frame = base.frame + Math.max(0, pos - base.pos);
  let low = 0, high = engine._qm_rows(song);
  while (low < high) {
    const mid = (low + high) >> 1;
    if (Number(engine._qm_row_start_frame(song, mid)) < frame) low = mid + 1; else high = mid;
  }
  return low;
}

// The stream position the build playing starts `row` at.
function posOf(row) {
  return base.pos + Number(engine._qm_row_start_frame(song, row)) - base.frame;
}

// The row a new build takes over at: where the audio thread will be once
// the lead has played (the row it is at when paused), within the build's rows.
function takeOverRow(handle) {
  return Math.min(rowFrom(played + (playing ? kTakeOverLeadFrames : 0)), engine._qm_rows(handle));
}

// The build on its way becomes the song played.
function adopt(b) {
  engine._qm_close(song);
  song = b.song;
  building = null;
  bundledAgrees = b.agrees;
}

// A new build of the song: opened beside the one playing (with the devices
// the page mutes), it takes that one's state and catches up in steps.
async function build(m) {
  if (building) engine._qm_close(building.song);
  building = null;
  const came = now();
  const next = openCopy(m.image);
  const opened = now();
  for (const device of m.muted || []) engine._qm_set_muted(next, device, 1);
  if (metering) startMetering(next);
  engine._qm_set_kept_states(next, kKeptStateRows, kKeptStateBytes);
  if (recentStates) engine._qm_set_recent_states(next, kRecentRows, kRecentCount);
  const differs = engine._qm_first_differing_row(song, next);
  const target = takeOverRow(next);
  const from = engine._qm_continue_from(next, song, target);
  // Where the time goes, for the studio's benchmark.
  const times = {came: came - (m.since || came), open: opened - came, state: now() - opened};
  const agrees = shippedAgreement(m.image, m.muted);
  building = {song: next, id: m.id, differs, since: m.since || now(), from, times, caughtUp: now(), agrees};
  postMessage({type: 'building', id: m.id, differs, from, target});
  // Far from any state the old build holds: a shipped state may serve, where
  // the new build still agrees with the shipped song.
  if (from + kShippedStateRows <= Math.min(target, differs)) {
    const b = building;
    const restored = await restoreShipped(Math.min(target, differs), next, agrees);
    if (building !== b) return;
    if (restored > 0) b.from = restored;
  }
  if (seekTarget === null) buildStep();
}

// One step of a build's catch-up: it renders towards the row the audio
// thread will reach after the lead (which moves on while it works), and
// takes over once there.
function buildStep() {
  const b = building;
  if (!b || seekTarget !== null) return;
  const need = takeOverRow(b.song);
  const at = engine._qm_row(b.song);
  if (at < need) {
    engine._qm_seek(b.song, Math.min(need, at + kSeekStepRows));
    fill();
    setTimeout(buildStep, 0);
    return;
  }
  // The old build's queue must reach the row: it renders up to it if not.
  const pos = posOf(at);
  while (sent < pos && !ended) {
    const n = engine._qm_render_f32(song, out, Math.min(kChunkFrames, pos - sent));
    if (n === 0) break;
    postChunk(n);
  }
  if (feed) feed.postMessage({type: 'splice', epoch, at: Math.min(pos, sent)});
  const differs = b.differs;
  adopt(b);
  base = {pos: Math.min(pos, sent), frame: Number(engine._qm_row_start_frame(song, at))};
  sent = base.pos;
  ended = false;
  firstChange = differs < engine._qm_rows(song) ? {row: Math.max(differs, at), id: b.id, since: b.since} : null;
  b.times.catchUp = now() - b.caughtUp;
  postMessage({type: 'took-over', id: b.id, row: at, pos: base.pos, from: b.from, differs, rowStarts: rowStarts(),
               ms: now() - b.since, times: b.times});
  if (firstChange && firstChange.row === at) changeQueued();
  fill();
}

// The queue is emptied at once (silence while the state comes and the rows
// before the target render, not underruns); the rows go in steps, with the
// progress posted. Before the audio thread is there, a seek only moves the
// song.
async function seek({row, epoch: number, frame}) {
  // A build on its way is the song from now on: the seek goes there in it.
  if (building) adopt(building);
  firstChange = null;
  epoch = number;
  sent = played = 0;
  base = {pos: 0, frame: Number(engine._qm_row_start_frame(song, row))};
  ended = false;
  seekFrame = frame;
  seekTarget = row;  // seeks asked for meanwhile wait for this one's next step
  if (feed) feed.postMessage({type: 'flush', epoch, frame});
  await restoreShipped(row);
  const from = engine._qm_seek_start_row(song, row);
  engine._qm_seek(song, from);  // back to a kept state, or nowhere
  seekStep(from);
}

function seekStep(from) {
  if (pendingSeek !== null) {
    const next = pendingSeek;
    pendingSeek = seekTarget = null;
    seek(next).catch(reportError);
    return;
  }
  const at = engine._qm_row(song);
  if (at < seekTarget) {
    engine._qm_seek(song, Math.min(seekTarget, at + kSeekStepRows));
    postMessage({type: 'seeking', epoch, done: (engine._qm_row(song) - from) / Math.max(1, seekTarget - from)});
    setTimeout(() => seekStep(from), 0);
    return;
  }
  postMessage({type: 'seeked', epoch, row: seekTarget, ...stats(), ...(recentStates ? {rowStarts: rowStarts()} : {})});
  seekTarget = null;
  fill();
  buildStep();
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
// native render writes it, with its SHA-256. With seekAt (for the browser
// test), the rows from seekAt on come after a seek back to the start and on
// to seekAt, as a seek of the player's goes: `restored` tells the shipped
// state's row, or -1.
async function renderWav(rows, seekAt) {
  // A render from start to end never goes back: its states would only fill
  // the module's memory. Those of the test's seek stay.
  if (seekAt === undefined) engine._qm_set_kept_states(song, 0, 0);
  engine._qm_seek(song, 0);
  const total = engine._qm_rows(song);
  const last = rows < 0 || rows > total ? total : rows;
  const pieces = [];
  let bytes = 0;
  const pcm = engine._malloc(kChunkFrames * 4);
  let nextProgress = 0;
  let restored = -1, sought = false;
  while (engine._qm_row(song) < last) {
    if (!sought && engine._qm_row(song) === seekAt) {
      sought = true;
      engine._qm_seek(song, 0);
      restored = await restoreShipped(seekAt);
      engine._qm_seek(song, seekAt);
    }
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
  postMessage({type: 'wav', wav, sha256, rows: last, restored}, [wav.buffer]);
}

function reportError(error) {
  postMessage({type: 'error', message: String(error && error.message || error), file: error.file, kind: error.kind});
}

onmessage = async (e) => {
  const m = e.data;
  try {
    if (m.type === 'open') {
      await open(m);
      postMessage({type: 'ready', rows: engine._qm_rows(song), ...stats()});
    } else if (m.type === 'feed') {
      // One audio thread per player: a second port replaces the first.
      feed = m.port;
      feed.postMessage({type: 'flush', epoch, frame: seekTarget !== null ? seekFrame : Number(engine._qm_frame(song))});
      postMessage({type: 'stats', ...stats()});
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
      if (seekTarget !== null) {
        pendingSeek = m;  // taken up at the next step of the seek under way
      } else {
        await seek(m);
      }
    } else if (m.type === 'build') {
      await build(m);
    } else if (m.type === 'clock') {
      postMessage({type: 'clock', rowStarts: rowStarts()});
    } else if (m.type === 'loop') {
      const rows = engine._qm_rows(song);
      loop = m.from !== null && m.from >= 0 && m.to > m.from && m.to <= rows ? {from: m.from, to: m.to} : null;
      engine._qm_pin_state(song, loop ? loop.from : -1);
      if (building) engine._qm_pin_state(building.song, loop ? loop.from : -1);
    } else if (m.type === 'stats') {
      postMessage({type: 'stats', ...stats()});
    } else if (m.type === 'wav') {
      await renderWav(m.rows, m.seekAt);
    }
  } catch (error) {
    reportError(error);
  }
};
