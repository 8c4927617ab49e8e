// The page: the song's facts, the render worker and the audio thread's
// queue; play/pause, the volume, the position (bar, time, section) and the
// song's length; a timeline that plays from the clicked bar and is a slider
// for the keyboard; keys anywhere on the page and the system's media keys; a
// scrolling spectrogram with its frequency axis; the WAV rendered in the
// browser. Each file of the site that cannot be had is named on the page.
// With ?test in the address, window.qmTest lets the browser test read the
// player and render the first rows.
'use strict';

const kSampleRate = 44100;
const kMediaSeekSeconds = 10;       // the media keys' seek when the system names no step
const kSectionRestartSeconds = 3;   // "previous" this far into a section goes back to its start
const kUrlLifeMs = 10000;           // the WAV's object URL is released this long after the download began
const kTimelineFont = 12;           // CSS px
const kTickSpacing = 6;             // CSS px between bar ticks below which they are left out
const kSpectrogramStep = 2;         // CSS px the spectrogram scrolls per animation frame
const kSpectrogramGutter = 44;      // CSS px of frequency labels left of it
const kSpectrogramLowestHz = 30;
const kAxisHz = [100, 1000, 10000, 50, 500, 5000, 200, 2000, 20000];  // the decades first where room is short
const kAxisLabelSpacing = 16;       // CSS px; closer labels are left out (a short spectrogram on a phone)
const kAxisTop = 6;                 // CSS px at the top where a label would be cut
const kVolumeKey = 'quillmoor.volume';
const kVolumeGlideSeconds = 0.02;   // a step of the volume slider is not heard as a click
const kAutoplayWaitMs = 1000;       // a browser that keeps the audio off without a click leaves it suspended
const kServeHint = 'open this page through a web server, e.g. python3 -m http.server -d build-web/site 8000, ' +
                   'then http://localhost:8000/';

const params = new URLSearchParams(location.search);
const $ = (id) => document.getElementById(id);

const player = {
  info: null, bars: [], rowBar: null, worker: null,
  ctx: null, node: null, gain: null, analyser: null, bins: null,
  starting: null,      // the audio's start, while it is under way
  wantPlaying: false,  // what the listener asked for last
  ready: false, failed: false, load: null, blocked: false,
  epoch: 0,            // the number of the last seek; the audio thread reports under it
  target: null,        // the row a seek is on its way to
  seekDone: 0,
  frame: 0, waiting: true, ended: false, stutters: 0, peak: 0,
  volume: 0.8,
  drawing: 0, drawn: 0,   // the animation frame asked for; columns drawn
  hover: null, drag: null,  // bars under the pointer on the timeline
  made: {contexts: 0, nodes: 0}, copies: 0, memory: 0,
  download: null,
};

// ---- Files of the site, and why one cannot be used -------------------------

class FileError extends Error {
  constructor(file, kind, message) {
    super(message);
    this.file = file;
    this.kind = kind;
  }
}

// Why a file of the site cannot be used, in words for whoever serves the
// page, and whether it is missing; null when the file looks right.
async function explainFile(file, kind) {
  let response;
  try {
    response = await fetch(file, {cache: 'no-store'});
  } catch (error) {
    return {message: `${file} could not be fetched: the server did not answer`, missing: false};
  }
  if (!response.ok) {
    const status = `HTTP ${response.status}${response.statusText ? ' ' + response.statusText : ''}`;
    return {message: `${file} is missing on the server (${status})`, missing: true};
  }
  const type = (response.headers.get('content-type') || 'no type').split(';')[0];
  if (kind === 'script' && !/javascript|ecmascript/i.test(type)) {
    return {message: `${file} comes as \u201c${type}\u201d: the server must send .js files as JavaScript (text/javascript)`,
            missing: false};
  }
  return null;
}

// The words for a failure, and whether a file of the site is missing.
async function explain(error) {
  if (typeof error === 'string') return {message: error, missing: false};
  if (error.explained) return error.explained;
  const why = error.file ? await explainFile(error.file, error.kind) : null;
  return why || {message: String(error.message || error), missing: false};
}

async function fail(error) {
  if (player.failed) return;
  player.failed = true;
  player.wantPlaying = false;
  stopDrawing();
  if (player.ctx) player.ctx.suspend();
  update();
  const {message, missing} = await explain(error);
  const box = $('error');
  box.textContent = `The player cannot play: ${message}.`;
  if (missing) box.textContent += ' The site needs all the files that bash scripts/web puts in build-web/site.';
  box.hidden = false;
  update();
}

async function loadSongFacts() {
  let response;
  try {
    response = await fetch('song.json');
  } catch (error) {
    throw new FileError('song.json', 'data', 'song.json could not be fetched');
  }
  if (!response.ok) throw new FileError('song.json', 'data', `song.json: HTTP ${response.status}`);
  const text = await response.text();
  let info;
  try {
    info = JSON.parse(text);
  } catch (error) {
    const type = (response.headers.get('content-type') || 'no type').split(';')[0];
    throw new Error(`song.json is not the song's facts (it came as \u201c${type}\u201d and is not JSON)`);
  }
  if (!Array.isArray(info.rowStarts) || !Array.isArray(info.sections) || !(info.frames > 0)) {
    throw new Error('song.json lacks the rows, sections or length of the song');
  }
  return info;
}

// ---- The song's facts -------------------------------------------------------

// The row that holds a frame (binary search over the rows' first frames).
function rowAt(frame) {
  const starts = player.info.rowStarts;
  let lo = 0, hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid][0] <= frame) lo = mid; else hi = mid - 1;
  }
  return lo;
}

const rowFrame = (row) => (row < player.info.rowStarts.length ? player.info.rowStarts[row][0] : player.info.frames);

function sectionIndexAt(row) {
  return player.info.sections.findIndex((s) => s.first <= row && row < s.end);
}

// The bars: their number, first row and first frame; and each row's bar.
function findBars(info) {
  const bars = [], rowBar = new Int32Array(info.rowStarts.length);
  info.rowStarts.forEach(([frame, bar], row) => {
    if (!bars.length || bars[bars.length - 1].number !== bar) bars.push({number: bar, row, frame});
    rowBar[row] = bars.length - 1;
  });
  return {bars, rowBar};
}

function timeText(frame) {
  const tenths = Math.floor(frame / (kSampleRate / 10));
  const minutes = Math.floor(tenths / 600);
  const seconds = ((tenths % 600) / 10).toFixed(1).padStart(4, '0');
  return `${minutes}:${seconds}`;
}

// The row shown: where a seek is going, else where the audio is.
const shownRow = () => (player.target !== null ? player.target : rowAt(player.frame));
const shownBar = () => player.rowBar[shownRow()];

// ---- Playing ----------------------------------------------------------------

function startAudio() {
  player.starting = openAudio().then(() => { player.starting = null; }, (error) => {
    player.starting = null;
    fail(error);
  });
  update();
  return player.starting;
}

// The audio thread's queue, then the analyser and the volume: the volume is
// turned after the engine's samples, which stay exact.
async function openAudio() {
  const ctx = new AudioContext({sampleRate: kSampleRate, latencyHint: 'playback'});
  player.made.contexts++;
  try {
    await ctx.audioWorklet.addModule('worklet.js');
  } catch (error) {
    ctx.close();
    throw new FileError('worklet.js', 'script', `worklet.js did not load (${error.message || error})`);
  }
  const node = new AudioWorkletNode(ctx, 'quillmoor-queue', {numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2]});
  player.made.nodes++;
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  analyser.smoothingTimeConstant = 0.5;
  const gain = ctx.createGain();
  gain.gain.value = loudness(player.volume);
  node.connect(analyser);
  analyser.connect(gain);
  gain.connect(ctx.destination);
  node.port.onmessage = onReport;
  ctx.onstatechange = update;
  Object.assign(player, {ctx, node, gain, analyser, bins: new Uint8Array(analyser.frequencyBinCount)});
  // The worker posts straight to the audio thread.
  const channel = new MessageChannel();
  node.port.postMessage({type: 'feed', port: channel.port1}, [channel.port1]);
  player.worker.postMessage({type: 'feed', port: channel.port2}, [channel.port2]);
  player.worker.postMessage({type: 'play'});
}

async function play() {
  if (!player.ready || player.failed || player.starting || player.wantPlaying) return;
  if (player.ended) seekToRow(0);  // again from the start
  player.wantPlaying = true;
  update();
  if (!player.ctx) await startAudio();
  if (!player.ctx || !player.wantPlaying) return;
  await player.ctx.resume();
  startDrawing();
  update();
}

async function pause() {
  if (!player.ctx || player.starting || !player.wantPlaying) return;
  player.wantPlaying = false;
  stopDrawing();
  update();
  await player.ctx.suspend();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ?autoplay: where the browser wants a click first, the page waits for Play.
async function autoplay() {
  play();
  await sleep(kAutoplayWaitMs);
  if (player.ctx && player.ctx.state !== 'running' && player.wantPlaying) {
    player.wantPlaying = false;
    player.blocked = true;
    update();
  }
}

// A start under way takes no second click: the audio is started once.
function togglePlay() {
  if (player.starting) return;
  if (player.wantPlaying) pause(); else play();
}

function ended() {
  player.ended = true;
  player.wantPlaying = false;
  stopDrawing();
  player.ctx.suspend();
}

// The audio thread's reports (about ten a second while it runs).
function onReport(e) {
  const r = e.data;
  if (r.epoch !== player.epoch) return;  // from before the last seek
  player.frame = r.frame;
  player.waiting = r.waiting;
  player.stutters = r.underruns;
  player.peak = Math.max(player.peak, r.peak);
  if (r.ended && !player.ended && player.target === null) ended();
  update();
}

// Seeks keep playing or paused as they were; the worker renders from the
// nearest state it kept to the row.
function seekToRow(row) {
  if (!player.ready || player.failed) return;
  row = Math.max(0, Math.min(row, player.info.rowStarts.length - 1));
  player.epoch++;
  player.target = row;
  player.seekDone = 0;
  player.frame = rowFrame(row);
  player.waiting = true;
  player.ended = false;
  player.worker.postMessage({type: 'seek', row, epoch: player.epoch, frame: player.frame});
  update();
}

const seekToBar = (index) => seekToRow(player.bars[Math.max(0, Math.min(index, player.bars.length - 1))].row);
const stepBar = (by) => seekToBar(shownBar() + by);
const barAtSeconds = (seconds) => player.rowBar[rowAt(Math.max(0, seconds) * kSampleRate)];

function stepSection(by) {
  const row = shownRow(), sections = player.info.sections;
  let i = sectionIndexAt(row);
  if (by < 0 && rowFrame(row) - rowFrame(sections[i].first) > kSectionRestartSeconds * kSampleRate) by = 0;
  i = Math.max(0, Math.min(i + by, sections.length - 1));
  seekToRow(sections[i].first);
}

// A click (on the timeline, on a section) plays from there.
function playFrom(row) {
  seekToRow(row);
  play();
}

function onWorkerMessage(e) {
  const m = e.data;
  if (m.type === 'loading') {
    player.load = m;
  } else if (m.type === 'ready') {
    player.ready = true;
    player.copies = m.copies;
    player.memory = m.memory;
    $('play').disabled = $('download').disabled = $('volume').disabled = false;
    if (params.has('autoplay')) autoplay();
  } else if (m.type === 'stats') {
    player.copies = m.copies;
    player.memory = m.memory;
  } else if (m.type === 'seeking' && m.epoch === player.epoch) {
    player.seekDone = m.done;
  } else if (m.type === 'seeked' && m.epoch === player.epoch) {
    player.target = null;
    player.copies = m.copies;
    player.memory = m.memory;
  } else if (m.type === 'error') {
    fail(m.file ? new FileError(m.file, m.kind, m.message) : m.message);
  }
  update();
}

function startWorker() {
  const worker = new Worker('worker.js');
  worker.onerror = (e) => {
    e.preventDefault();
    fail(new FileError('worker.js', 'script', e.message || 'worker.js did not start'));
  };
  worker.onmessage = onWorkerMessage;
  worker.postMessage({type: 'open'});
  player.worker = worker;
}

// ---- Volume -----------------------------------------------------------------

const loudness = (v) => v * v;  // the slider's travel heard about evenly

function setVolume(v) {
  player.volume = v;
  const gain = player.gain && player.gain.gain;
  if (gain && player.ctx.state === 'running') {
    gain.setTargetAtTime(loudness(v), player.ctx.currentTime, kVolumeGlideSeconds);
  } else if (gain) {
    gain.cancelScheduledValues(0);  // the context's clock stands still: no glide would happen
    gain.value = loudness(v);
  }
  try {
    localStorage.setItem(kVolumeKey, String(v));
  } catch (error) {
    // no storage (a private window): the volume is not remembered
  }
}

// ---- Showing ----------------------------------------------------------------

function setText(id, text) {
  const element = $(id);
  if (element.textContent !== text) element.textContent = text;
}

function megabytes(bytes) {
  return (bytes / 1048576).toFixed(1);
}

function statusText() {
  if (player.failed) return 'Cannot play';
  if (!player.ready) {
    const load = player.load;
    if (!load) return 'Loading\u2026';
    return load.known ? `Loading ${megabytes(load.loaded)} of ${megabytes(load.total)} MB`
                      : `Loading ${megabytes(load.loaded)} MB`;
  }
  if (player.target !== null) {
    const percent = Math.round(100 * player.seekDone);
    return `To bar ${player.bars[shownBar()].number}\u2026${percent > 0 ? ` ${percent} %` : ''}`;
  }
  if (player.starting) return 'Starting\u2026';
  if (!player.wantPlaying) {
    if (player.blocked && player.ctx.state !== 'running') return 'Press Play to listen';
    return player.ended ? 'Ended' : player.ctx ? 'Paused' : 'Ready';
  }
  return player.waiting ? 'Buffering\u2026' : 'Playing';
}

function update() {
  const info = player.info;
  setText('status', statusText());
  const progress = $('load-progress');
  progress.hidden = player.ready || player.failed;
  if (player.load && player.load.known) progress.value = player.load.loaded / player.load.total;
  setText('play', player.wantPlaying ? 'Pause' : 'Play');
  $('play').title = player.ended ? 'Play again from the start' : '';
  $('stutters').hidden = player.stutters === 0;
  setText('stutters', `${player.stutters} stutter${player.stutters === 1 ? '' : 's'}`);
  if (player.failed) $('play').disabled = $('download').disabled = $('volume').disabled = true;
  if (!info) return;

  const row = shownRow(), bar = player.bars[player.rowBar[row]];
  const [, barNumber, beat] = info.rowStarts[row];
  const frame = player.target !== null ? rowFrame(row) : player.frame;
  const section = info.sections[sectionIndexAt(row)];
  setText('bar', `${barNumber}.${beat}`);
  setText('time', timeText(frame));
  setText('section', section ? section.name : '\u2013');

  const timeline = $('timeline'), usable = player.ready && !player.failed;
  timeline.setAttribute('aria-disabled', String(!usable));
  timeline.tabIndex = usable ? 0 : -1;
  timeline.setAttribute('aria-valuenow', String(bar.number));
  timeline.setAttribute('aria-valuetext', `bar ${bar.number} of ${player.bars[player.bars.length - 1].number}, ` +
                        `${timeText(frame)} of ${timeText(info.frames)}${section ? `, ${section.name}` : ''}`);
  document.querySelectorAll('#sections button').forEach((chip, i) => {
    chip.disabled = !usable;
    if (i === sectionIndexAt(row)) chip.setAttribute('aria-current', 'true'); else chip.removeAttribute('aria-current');
  });
  drawTimeline();
  updateMediaSession();
}

// A canvas's drawing buffer at the screen's pixels, and its context drawing
// in CSS pixels.
function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  const resized = canvas.width !== width || canvas.height !== height;
  if (resized) {
    canvas.width = width;
    canvas.height = height;
  }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  return {g, w: canvas.clientWidth, h: canvas.clientHeight, ratio, resized};
}

// The longest start of a name that fits, with an ellipsis; '' when none does.
function fitText(g, text, room) {
  if (g.measureText(text).width <= room) return text;
  for (let n = text.length - 1; n >= 2; --n) {
    const shorter = text.slice(0, n) + '\u2026';
    if (g.measureText(shorter).width <= room) return shorter;
  }
  return '';
}

function drawTimeline() {
  const canvas = $('timeline-canvas');
  const {g, w, h} = fitCanvas(canvas);
  g.clearRect(0, 0, w, h);
  if (!player.info) return;
  const usable = player.ready && !player.failed;
  const {sections, frames} = player.info;
  const x = (frame) => frame / frames * w;
  const current = sectionIndexAt(shownRow());
  const shades = usable ? ['#2f4466', '#25324a'] : ['#2a2e37', '#23262e'];
  sections.forEach((s, i) => {
    g.fillStyle = usable && i === current ? '#3d7a6e' : shades[i % 2];
    const left = x(rowFrame(s.first));
    g.fillRect(left, 0, x(rowFrame(s.end)) - left - 1, h);
  });
  if (w / player.bars.length >= kTickSpacing) {
    g.fillStyle = 'rgba(255, 255, 255, 0.16)';
    for (const bar of player.bars) g.fillRect(Math.round(x(bar.frame)), h - 6, 1, 6);
  }
  g.font = `${kTimelineFont}px system-ui, sans-serif`;
  g.textBaseline = 'middle';
  g.fillStyle = usable ? '#dfe6f2' : '#7d8494';
  for (const s of sections) {
    const left = x(rowFrame(s.first));
    const label = fitText(g, s.name, x(rowFrame(s.end)) - left - 6);
    if (label) g.fillText(label, left + 3, h / 2 - 3);
  }
  if (!usable) return;
  const marked = player.drag !== null ? player.drag : player.hover;
  if (marked !== null) {
    const bar = player.bars[marked];
    const left = x(bar.frame), right = x(marked + 1 < player.bars.length ? player.bars[marked + 1].frame : frames);
    g.fillStyle = 'rgba(255, 255, 255, 0.22)';
    g.fillRect(left, 0, Math.max(2, right - left), h);
    const section = player.info.sections[sectionIndexAt(bar.row)];
    const text = `bar ${bar.number}${section ? ` \u00b7 ${section.name}` : ''}`;
    const width = g.measureText(text).width + 8;
    const at = Math.min(Math.max(0, left), w - width);
    g.fillStyle = 'rgba(11, 12, 16, 0.85)';
    g.fillRect(at, h - 18, width, 16);
    g.fillStyle = '#ffd166';
    g.fillText(text, at + 4, h - 10);
  }
  g.fillStyle = '#ffd166';
  g.fillRect(x(player.target !== null ? rowFrame(player.target) : player.frame) - 1, 0, 2, h);
}

// ---- Spectrogram --------------------------------------------------------------

const spectrogram = {palette: null, binOfRow: null, height: 0, ratio: 1, column: null};

function hslToRgb(hue, saturation, lightness) {
  const a = saturation * Math.min(lightness, 1 - lightness);
  const f = (n) => {
    const k = (n + hue / 30) % 12;
    return Math.round(255 * (lightness - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [f(0), f(8), f(4)];
}

// Paints the frequency labels (Hz, the unit named in the caption) in the
// gutter and clears the picture; the scrolling keeps to the right of the
// gutter.
function paintSpectrogramAxis() {
  const canvas = $('spectrogram');
  const {g, w, h, ratio} = fitCanvas(canvas);
  g.fillStyle = '#0b0c10';
  g.fillRect(0, 0, w, h);
  const nyquist = kSampleRate / 2;
  const y = (hz) => (h - 1) * (1 - Math.log(hz / kSpectrogramLowestHz) / Math.log(nyquist / kSpectrogramLowestHz));
  g.font = '11px system-ui, sans-serif';
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  const placed = [];
  for (const hz of kAxisHz) {
    const at = y(hz);
    if (at < kAxisTop || placed.some((p) => Math.abs(p - at) < kAxisLabelSpacing)) continue;
    placed.push(at);
    g.fillStyle = '#9aa3b5';
    g.fillText(hz >= 1000 ? `${hz / 1000}k` : String(hz), kSpectrogramGutter - 10, at);
    g.fillStyle = '#3a4150';
    g.fillRect(kSpectrogramGutter - 6, Math.round(at), 4, 1);
  }
  // Which analyser bin each row of pixels shows: a logarithmic axis.
  const rows = canvas.height;
  spectrogram.binOfRow = new Int32Array(rows);
  const bins = player.analyser ? player.analyser.frequencyBinCount : 1024;
  for (let r = 0; r < rows; ++r) {
    const hz = kSpectrogramLowestHz * Math.pow(nyquist / kSpectrogramLowestHz, (rows - 1 - r) / Math.max(1, rows - 1));
    spectrogram.binOfRow[r] = Math.min(bins - 1, Math.round(hz / nyquist * bins));
  }
  spectrogram.height = rows;
  spectrogram.ratio = ratio;
  if (!spectrogram.palette) {
    spectrogram.palette = [];
    for (let v = 0; v < 256; ++v) spectrogram.palette.push(hslToRgb(250 - 200 * v / 255, 0.8, 0.6 * v / 255));
  }
}

// One column per animation frame.
function drawSpectrogram() {
  const canvas = $('spectrogram');
  if (canvas.height !== spectrogram.height || !spectrogram.binOfRow) paintSpectrogramAxis();
  const g = canvas.getContext('2d');
  g.setTransform(1, 0, 0, 1, 0, 0);
  const gutter = Math.round(kSpectrogramGutter * spectrogram.ratio);
  const step = Math.max(1, Math.round(kSpectrogramStep * spectrogram.ratio));
  const width = canvas.width, height = canvas.height;
  if (width - gutter <= step) return;
  g.drawImage(canvas, gutter + step, 0, width - gutter - step, height, gutter, 0, width - gutter - step, height);
  player.analyser.getByteFrequencyData(player.bins);
  if (!spectrogram.column || spectrogram.column.width !== step || spectrogram.column.height !== height) {
    spectrogram.column = g.createImageData(step, height);
  }
  const column = spectrogram.column;
  const bins = player.bins, binOfRow = spectrogram.binOfRow, palette = spectrogram.palette;
  for (let r = 0; r < height; ++r) {
    const [red, green, blue] = palette[bins[binOfRow[r]]];
    for (let c = 0; c < step; ++c) {
      const at = 4 * (r * step + c);
      column.data[at] = red;
      column.data[at + 1] = green;
      column.data[at + 2] = blue;
      column.data[at + 3] = 255;
    }
  }
  g.putImageData(column, width - step, 0);
  player.drawn++;
}

// Drawing runs only while the song plays.
function startDrawing() {
  if (player.drawing) return;
  const frame = () => {
    player.drawing = 0;
    if (!player.wantPlaying || !player.ctx || player.ctx.state !== 'running') return;
    drawSpectrogram();
    player.drawing = requestAnimationFrame(frame);
  };
  player.drawing = requestAnimationFrame(frame);
}

function stopDrawing() {
  cancelAnimationFrame(player.drawing);
  player.drawing = 0;
}

// ---- Keys, the timeline, media keys ---------------------------------------

const keyActions = {
  ArrowLeft: () => stepBar(-1),
  ArrowRight: () => stepBar(1),
  PageUp: () => stepSection(-1),
  PageDown: () => stepSection(1),
  Home: () => seekToBar(0),
  End: () => seekToBar(player.bars.length - 1),
};

// Space and the seeking keys anywhere on the page, except where the focused
// control has its own use for them (a button takes Space, the volume slider
// takes the arrows).
function onKey(e) {
  if (e.ctrlKey || e.altKey || e.metaKey || !player.ready) return;
  const t = e.target;
  const ownsSpace = t instanceof HTMLButtonElement || t instanceof HTMLAnchorElement || t instanceof HTMLTextAreaElement ||
                    (t instanceof HTMLInputElement && t.type !== 'range');
  if (e.key === ' ') {
    if (ownsSpace) return;
    e.preventDefault();
    if (!e.repeat) togglePlay();
    return;
  }
  if (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement) return;
  const onTimeline = t === $('timeline');
  const action = keyActions[e.key] ||
                 (onTimeline && e.key === 'ArrowUp' && keyActions.ArrowRight) ||
                 (onTimeline && e.key === 'ArrowDown' && keyActions.ArrowLeft);
  if (!action) return;
  e.preventDefault();
  action();
}

function barUnder(e) {
  const box = $('timeline').getBoundingClientRect();
  const frame = (e.clientX - box.left) / box.width * player.info.frames;
  return player.rowBar[rowAt(Math.max(0, Math.min(frame, player.info.frames - 1)))];
}

function setUpTimeline() {
  const timeline = $('timeline');
  const usable = () => player.ready && !player.failed;
  timeline.addEventListener('pointerdown', (e) => {
    if (!usable() || e.button !== 0) return;
    timeline.setPointerCapture(e.pointerId);
    player.drag = barUnder(e);
    drawTimeline();
  });
  timeline.addEventListener('pointermove', (e) => {
    if (!usable()) return;
    if (player.drag !== null) player.drag = barUnder(e);
    else if (e.pointerType === 'mouse') player.hover = barUnder(e);
    drawTimeline();
  });
  timeline.addEventListener('pointerup', () => {
    if (player.drag === null) return;
    const bar = player.drag;
    player.drag = null;
    playFrom(player.bars[bar].row);
  });
  timeline.addEventListener('pointercancel', () => {
    player.drag = null;
    drawTimeline();
  });
  timeline.addEventListener('pointerleave', () => {
    player.hover = null;
    drawTimeline();
  });
}

function setUpSections() {
  const nav = $('sections');
  player.info.sections.forEach((s) => {
    const chip = document.createElement('button');
    chip.textContent = s.name;
    chip.disabled = true;
    chip.onclick = () => playFrom(s.first);
    nav.append(chip);
  });
}

function setUpMediaSession() {
  if (!('mediaSession' in navigator)) return;
  navigator.mediaSession.metadata = new MediaMetadata({
    title: player.info.title || 'Quillmoor', artist: (player.info.credits || 'by Vexlor / Dorvane').replace(/^by /, ''),
  });
  const actions = {
    play, pause,
    seekto: (d) => seekToBar(barAtSeconds(d.seekTime)),
    seekbackward: (d) => seekToBar(barAtSeconds(player.frame / kSampleRate - (d.seekOffset || kMediaSeekSeconds))),
    seekforward: (d) => seekToBar(barAtSeconds(player.frame / kSampleRate + (d.seekOffset || kMediaSeekSeconds))),
    previoustrack: () => stepSection(-1),
    nexttrack: () => stepSection(1),
  };
  for (const [action, handler] of Object.entries(actions)) {
    try {
      navigator.mediaSession.setActionHandler(action, handler);
    } catch (error) {
      // an action this browser does not know
    }
  }
}

const mediaShown = {state: null, epoch: -1};

// The system's player is told of plays, pauses and seeks; it moves its own
// position bar in between.
function updateMediaSession() {
  if (!('mediaSession' in navigator) || !player.ready) return;
  const state = player.wantPlaying ? 'playing' : 'paused';
  if (mediaShown.state === state && mediaShown.epoch === player.epoch) return;
  Object.assign(mediaShown, {state, epoch: player.epoch});
  navigator.mediaSession.playbackState = state;
  const duration = player.info.frames / kSampleRate;
  try {
    navigator.mediaSession.setPositionState({duration, playbackRate: 1, position: Math.min(duration, player.frame / kSampleRate)});
  } catch (error) {
    // no position state in this browser
  }
}

// ---- The WAV ------------------------------------------------------------------

// The first `rows` rows (all when rows < 0) rendered by a worker of its own,
// as the native render writes them; job.stop() ends it.
function renderWav(rows, job, onProgress, seekAt) {
  return new Promise((resolve, reject) => {
    const worker = new Worker('worker.js');
    const finish = (settle, value) => {
      worker.terminate();
      job.stop = () => {};
      settle(value);
    };
    job.stop = () => finish(reject, Object.assign(new Error('cancelled'), {cancelled: true}));
    worker.onerror = (e) => finish(reject, new Error(e.message || 'worker.js did not start'));
    worker.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'ready') worker.postMessage({type: 'wav', rows, seekAt});
      else if (m.type === 'progress') onProgress(m.row, m.rows);
      else if (m.type === 'wav') finish(resolve, m);
      else if (m.type === 'error') finish(reject, new Error(m.message));
    };
    worker.postMessage({type: 'open'});
  });
}

async function download() {
  if (player.download) {
    player.download.stop();
    return;
  }
  const job = {stop: () => {}};
  player.download = job;
  const button = $('download'), bar = $('download-progress');
  button.textContent = 'Cancel';
  bar.hidden = false;
  bar.value = 0;
  setText('download-state', 'Rendering the WAV\u2026');
  try {
    const {wav} = await renderWav(-1, job, (row, rows) => {
      bar.value = row / rows;
      setText('download-state', `Rendering the WAV: ${Math.round(100 * row / rows)} %`);
    });
    const url = URL.createObjectURL(new Blob([wav], {type: 'audio/wav'}));
    const link = document.createElement('a');
    link.href = url;
    link.download = 'vexlor_-_quillmoor.wav';
    link.click();
    setTimeout(() => URL.revokeObjectURL(url), kUrlLifeMs);
    setText('download-state', `Saved vexlor_-_quillmoor.wav (${megabytes(wav.length)} MB)`);
  } catch (error) {
    setText('download-state', error.cancelled ? 'Cancelled' : `The WAV could not be made: ${error.message || error}`);
  }
  player.download = null;
  button.textContent = 'Download the WAV';
  bar.hidden = true;
}

// ---- The browser test's view ------------------------------------------------

function testHooks() {
  const clicks = [];  // when the page saw the clicks on Play (ms)
  document.addEventListener('click', (e) => { if (e.target === $('play')) clicks.push(e.timeStamp); }, true);
  window.qmTest = {
    snapshot: () => ({
      ready: player.ready, failed: player.failed, error: $('error').hidden ? '' : $('error').textContent,
      status: $('status').textContent, play: $('play').textContent, playDisabled: $('play').disabled,
      wantPlaying: player.wantPlaying, ended: player.ended, contextState: player.ctx && player.ctx.state,
      sampleRate: player.ctx && player.ctx.sampleRate, frame: player.frame, songSeconds: player.frame / kSampleRate,
      seeking: player.target !== null, stutters: player.stutters, peak: player.peak, drawing: player.drawing !== 0,
      drawn: player.drawn, contexts: player.made.contexts, worklets: player.made.nodes, copies: player.copies,
      memory: player.memory, bar: $('bar').textContent, time: $('time').textContent,
      duration: $('duration').textContent, section: $('section').textContent,
      barIndex: player.info ? shownBar() : null, clicks, gain: player.gain && player.gain.gain.value,
    }),
    engineStats: () => new Promise((resolve) => {
      const listener = (e) => {
        if (e.data.type !== 'stats') return;
        player.worker.removeEventListener('message', listener);
        resolve({copies: e.data.copies, memory: e.data.memory});
      };
      player.worker.addEventListener('message', listener);
      player.worker.postMessage({type: 'stats'});
    }),
    // With seekAt, the rows from there on come after a seek to it, as the
    // player seeks; restored: the row of the shipped state it took, or -1.
    renderHash: async (rows, seekAt) => {
      const {sha256, rows: rendered, restored} = await renderWav(rows, {}, () => {}, seekAt);
      return {sha256, rows: rendered, restored};
    },
  };
}

async function main() {
  if (params.has('test')) testHooks();
  try {
    const saved = Number(localStorage.getItem(kVolumeKey));
    if (localStorage.getItem(kVolumeKey) !== null && saved >= 0 && saved <= 1) player.volume = saved;
  } catch (error) {
    // no storage: the default volume
  }
  $('volume').value = String(Math.round(player.volume * 100));
  $('volume').oninput = (e) => setVolume(Number(e.target.value) / 100);
  $('play').onclick = (e) => {
    if (e.detail <= 1) togglePlay();  // the second click of a double click is the same wish
  };
  $('download').onclick = download;
  document.addEventListener('keydown', onKey);
  new ResizeObserver(() => {
    if (player.info) drawTimeline();
    paintSpectrogramAxis();
  }).observe(document.body);
  update();
  if (location.protocol === 'file:') {
    fail(`it was opened as a file; ${kServeHint}`);
    return;
  }
  try {
    player.info = await loadSongFacts();
  } catch (error) {
    fail(error);
    return;
  }
  Object.assign(player, findBars(player.info));
  $('title').textContent = player.info.title;
  $('credits').textContent = player.info.credits;
  setText('duration', timeText(player.info.frames));
  const timeline = $('timeline');
  timeline.setAttribute('aria-valuemin', String(player.bars[0].number));
  timeline.setAttribute('aria-valuemax', String(player.bars[player.bars.length - 1].number));
  setUpSections();
  setUpTimeline();
  setUpMediaSession();
  update();
  startWorker();
  // The audio thread's script is needed only at the first Play: looked at now,
  // so that the page never says it is ready when it cannot play.
  const worklet = await explainFile('worklet.js', 'script');
  if (worklet) fail(Object.assign(new FileError('worklet.js', 'script', worklet.message), {explained: worklet}));
}

main();
