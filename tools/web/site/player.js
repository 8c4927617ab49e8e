// The page: the song's facts, the render worker and the audio thread's
// queue; the position (bar, time, section), the timeline of sections (a click
// plays from the start of a section), a scrolling spectrogram, and the WAV
// rendered in the browser. With ?test in the address it plays on its own and
// leaves what it measured in window.qmTest for the browser test.
'use strict';

const kSampleRate = 44100;
const kTestSeconds = 12;  // of song played before the test's readings
const kTestRows = 300;    // rows of the in-browser render the test compares

const params = new URLSearchParams(location.search);
const testMode = params.has('test');
const $ = (id) => document.getElementById(id);

const player = {
  info: null, worker: null, ctx: null, node: null, analyser: null, bins: null,
  frame: 0, underruns: 0, peak: 0, ended: false, seeking: false,
};

// Posts a message to a worker and waits for the reply of the given type.
function ask(worker, message, replyType, onOther) {
  return new Promise((resolve, reject) => {
    const listener = (e) => {
      if (e.data.type === replyType) {
        worker.removeEventListener('message', listener);
        resolve(e.data);
      } else if (e.data.type === 'error') {
        worker.removeEventListener('message', listener);
        reject(new Error(e.data.message));
      } else if (onOther) {
        onOther(e.data);
      }
    };
    worker.addEventListener('message', listener);
    worker.postMessage(message);
  });
}

async function openWorker() {
  const worker = new Worker('worker.js');
  await ask(worker, {type: 'open'}, 'ready');
  return worker;
}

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

function sectionAt(row) {
  return player.info.sections.find((s) => s.first <= row && row < s.end) || null;
}

function timeText(frame) {
  const tenths = Math.floor(frame / (kSampleRate / 10));
  const minutes = Math.floor(tenths / 600);
  const seconds = ((tenths % 600) / 10).toFixed(1).padStart(4, '0');
  return `${minutes}:${seconds}`;
}

function setState(text) {
  $('state').textContent = text;
}

function drawTimeline() {
  const canvas = $('timeline');
  const g = canvas.getContext('2d');
  const {sections, frames, rowStarts} = player.info;
  const x = (row) => (row < rowStarts.length ? rowStarts[row][0] : frames) / frames * canvas.width;
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.font = '12px system-ui, sans-serif';
  g.textBaseline = 'middle';
  sections.forEach((s, i) => {
    const left = x(s.first), right = x(s.end);
    g.fillStyle = i % 2 ? '#25324a' : '#2f4466';
    if (sectionAt(rowAt(player.frame)) === s) g.fillStyle = '#3d7a6e';
    g.fillRect(left, 0, right - left - 1, canvas.height);
    g.save();
    g.beginPath();
    g.rect(left, 0, right - left - 3, canvas.height);
    g.clip();
    g.fillStyle = '#dfe6f2';
    g.fillText(s.name, left + 4, canvas.height / 2);
    g.restore();
  });
  g.fillStyle = '#ffd166';
  g.fillRect(player.frame / frames * canvas.width - 1, 0, 2, canvas.height);
}

// One column per animation frame, frequencies on a logarithmic axis.
function drawSpectrogram() {
  const canvas = $('spectrogram');
  const g = canvas.getContext('2d');
  if (!player.analyser || player.ctx.state !== 'running') return;
  player.analyser.getByteFrequencyData(player.bins);
  const step = 2;
  g.drawImage(canvas, -step, 0);
  const bins = player.bins, h = canvas.height;
  const lowest = 30, nyquist = player.ctx.sampleRate / 2;
  for (let y = 0; y < h; ++y) {
    const hz = lowest * Math.pow(nyquist / lowest, (h - 1 - y) / (h - 1));
    const v = bins[Math.min(bins.length - 1, Math.round(hz / nyquist * bins.length))] / 255;
    g.fillStyle = `hsl(${250 - 200 * v}, 80%, ${Math.round(v * 60)}%)`;
    g.fillRect(canvas.width - step, y, step, 1);
  }
}

function showPosition() {
  const row = rowAt(player.frame);
  const [, bar, beat] = player.info.rowStarts[row];
  $('bar').textContent = `${bar}.${beat}`;
  $('time').textContent = timeText(player.frame);
  const section = sectionAt(row);
  $('section').textContent = section ? section.name : '\u2013';
  $('underruns').textContent = String(player.underruns);
  drawTimeline();
  drawSpectrogram();
  requestAnimationFrame(showPosition);
}

async function startAudio() {
  const ctx = new AudioContext({sampleRate: kSampleRate, latencyHint: 'playback'});
  await ctx.audioWorklet.addModule('worklet.js');
  const node = new AudioWorkletNode(ctx, 'quillmoor-queue', {numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2]});
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  analyser.smoothingTimeConstant = 0.5;
  node.connect(analyser);
  analyser.connect(ctx.destination);
  // The worker posts straight to the audio thread.
  const channel = new MessageChannel();
  node.port.postMessage({type: 'feed', port: channel.port1}, [channel.port1]);
  player.worker.postMessage({type: 'feed', port: channel.port2}, [channel.port2]);
  node.port.onmessage = (e) => {
    player.frame = e.data.frame;
    player.underruns = e.data.underruns;
    player.peak = Math.max(player.peak, e.data.peak);
    player.ended = e.data.ended;
    if (!player.seeking) setState(player.ended ? 'ended' : e.data.waiting ? 'buffering' : 'playing');
  };
  Object.assign(player, {ctx, node, analyser, bins: new Uint8Array(analyser.frequencyBinCount)});
  player.worker.postMessage({type: 'play'});
  await ctx.resume();
}

async function playPause() {
  if (!player.ctx) {
    await startAudio();
  } else if (player.ctx.state === 'running') {
    await player.ctx.suspend();
    setState('paused');
  } else {
    await player.ctx.resume();
  }
  $('play').textContent = player.ctx.state === 'running' ? 'Pause' : 'Play';
}

async function seekTo(row) {
  if (!player.ctx) await playPause();
  player.seeking = true;
  setState('seeking');
  await ask(player.worker, {type: 'seek', row}, 'seeked',
            (m) => { if (m.type === 'seeking') setState(`seeking ${Math.round(100 * m.done)}%`); });
  player.seeking = false;
}

async function downloadWav() {
  $('download').disabled = true;
  const status = $('download-state');
  status.textContent = 'starting';
  try {
    const worker = await openWorker();
    const {wav} = await ask(worker, {type: 'wav', rows: -1}, 'wav',
                            (m) => { if (m.type === 'progress') status.textContent = `row ${m.row} of ${m.rows}`; });
    worker.terminate();
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([wav], {type: 'audio/wav'}));
    link.download = 'vexlor_-_quillmoor.wav';
    link.click();
    status.textContent = `${(wav.length / 1048576).toFixed(1)} MB`;
  } catch (error) {
    status.textContent = String(error.message || error);
  }
  $('download').disabled = false;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the browser test reads: the audio context, how far the song went,
// whether it was heard, the underruns, and the hash of the first rows
// rendered here.
async function runTest() {
  const result = window.qmTest;
  const begun = performance.now();
  const frames = [];
  while (player.frame < kTestSeconds * kSampleRate && performance.now() - begun < 120000) {
    frames.push(player.frame);
    await sleep(250);
  }
  Object.assign(result, {
    contextState: player.ctx && player.ctx.state, sampleRate: player.ctx && player.ctx.sampleRate,
    songSeconds: player.frame / kSampleRate, wallSeconds: (performance.now() - begun) / 1000,
    advancing: frames.every((f, i) => i === 0 || f >= frames[i - 1]), peak: player.peak,
    underruns: player.underruns, section: $('section').textContent, bar: $('bar').textContent,
    phase: 'played',
  });
  // A click on the next section: playing goes on from its first row.
  const next = player.info.sections.find((s) => s.first > rowAt(player.frame));
  if (next) {
    const first = player.info.rowStarts[next.first][0];
    await seekTo(next.first);
    const asked = performance.now();
    while (!(player.frame > first && rowAt(player.frame) < next.end) && performance.now() - asked < 60000) await sleep(100);
    await sleep(1000);
    Object.assign(result, {
      seekSection: next.name, seekShown: $('section').textContent,
      seekLanded: player.frame > first && player.frame < first + 5 * kSampleRate, underrunsAfterSeek: player.underruns,
    });
  }
  const worker = await openWorker();
  const {sha256, rows} = await ask(worker, {type: 'wav', rows: kTestRows}, 'wav');
  worker.terminate();
  Object.assign(result, {renderRows: rows, renderSha256: sha256, underrunsAtEnd: player.underruns, phase: 'done'});
}

async function main() {
  if (testMode) window.qmTest = {phase: 'loading'};
  try {
    player.info = await (await fetch('song.json')).json();
    $('title').textContent = player.info.title;
    $('credits').textContent = player.info.credits;
    drawTimeline();
    player.worker = await openWorker();
  } catch (error) {
    setState(`cannot load: ${error.message || error}`);
    if (testMode) Object.assign(window.qmTest, {phase: 'done', error: String(error.message || error)});
    return;
  }
  $('play').disabled = false;
  $('download').disabled = false;
  setState('ready');
  $('play').onclick = playPause;
  $('download').onclick = downloadWav;
  $('timeline').onclick = (e) => {
    const box = e.target.getBoundingClientRect();
    const frame = (e.clientX - box.left) / box.width * player.info.frames;
    const section = sectionAt(rowAt(frame));
    seekTo(section ? section.first : rowAt(frame));
  };
  requestAnimationFrame(showPosition);
  if (testMode || params.has('autoplay')) {
    try {
      await playPause();
    } catch (error) {
      if (testMode) Object.assign(window.qmTest, {phase: 'done', error: String(error.message || error)});
      return;
    }
    if (testMode) runTest();
  }
}

main();
