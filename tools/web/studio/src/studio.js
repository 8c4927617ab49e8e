// The studio page: the song's files in an editor, built by the song compiler
// in a worker after each pause in typing, its errors and warnings shown where
// they stand.
import { basicSetup } from 'codemirror';
import { EditorView, keymap } from '@codemirror/view';
import { EditorState, Compartment } from '@codemirror/state';
import { setDiagnostics, lintGutter } from '@codemirror/lint';
import { autocompletion } from '@codemirror/autocomplete';
import { indentWithTab } from '@codemirror/commands';
import { songLanguage, songHighlighting } from './song_language.js';
import { normaliseReference } from './reference.js';
import { referenceHover, songCompletion } from './assist.js';
import { Playback } from './playback.js';
import { Arrangement } from './arrangement.js';
import { Transport } from './transport.js';

const kBuildPauseMs = 250;      // a build starts this long after the last key
const kStorageKey = 'quillmoor-studio';
const kMainFile = 'quillmoor.song';  // the bundled song's, and the main file's unless another is opened
// The songs the studio opens as examples: the bundled song, and the
// language guide's tutorial song.
const kExamples = [
  { name: 'quillmoor.song', title: 'the bundled song' },
  { name: 'first-song.song', title: 'the tutorial\'s song' },
];
const kShareKey = 'song=';  // in the address's fragment: the song's files, deflated, in base64url
const kIncludeRe = /^\s*include\s+"([^"]+)"/gm;

const page = {
  files: new Map(),      // name -> text, in the order the song reads them
  states: new Map(),     // name -> the editor's state of that file
  current: kMainFile,
  main: kMainFile,       // the file the song is built from
  binaries: new Map(),   // name -> Uint8Array: WAV samples dropped or opened into the song's folder
  lastKey: 0,            // when the text last changed (the clock every thread shares)
  playback: null,
  arrangement: null,
  transport: null,
  image: null,           // the last build that built: what plays, and what downloads
  song: null,            // its facts
  picture: null,
  reference: null,
  language: null,
  diagnostics: [],       // the last build's, of every file
  worker: null,
  buildId: 0,
  pending: null,
  builds: 0,             // finished builds, for the test
  lastResult: null,
};
const languageSlot = new Compartment();
// CodeMirror's own parts (tooltips, lint messages, completion) in the page's colours.
const darkTheme = EditorView.theme({
  '.cm-tooltip': { background: '#1d2027', color: '#d8dce4', border: '1px solid #3a4150', borderRadius: '4px' },
  '.cm-tooltip-autocomplete ul li[aria-selected]': { background: '#2c6e63', color: '#fff' },
  '.cm-diagnostic': { padding: '4px 8px 4px 10px' },
  '.cm-diagnostic-error': { borderLeftColor: '#ff6b6b' },
  '.cm-diagnostic-warning': { borderLeftColor: '#f0b35a' },
  '.cm-diagnosticSource': { color: '#7c8599' },
  '.cm-panels': { background: '#1d2027', color: '#d8dce4' },
}, { dark: true });
const $ = (id) => document.getElementById(id);

function setStatus(text, kind) {
  const status = $('build-status');
  status.textContent = text;
  status.dataset.state = kind;
}

function showError(message) {
  const box = $('error');
  box.textContent = message;
  box.hidden = false;
}

async function fetchText(name) {
  const response = await fetch(name, { cache: 'no-cache' });
  if (!response.ok) throw new Error(`${name}: ${response.status} ${response.statusText || 'missing'}`);
  return response.text();
}

// The song's files: the ones kept from the last visit, else the bundled song
// and every file it includes.
async function loadFiles() {
  if (await loadShared()) return;
  try {
    const kept = JSON.parse(localStorage.getItem(kStorageKey) || 'null');
    const main = kept && typeof kept.main === 'string' ? kept.main : kMainFile;
    if (kept && kept.files && typeof kept.files[main] === 'string') {
      for (const [name, text] of Object.entries(kept.files)) page.files.set(name, text);
      page.main = main;
      page.current = page.files.has(kept.current) ? kept.current : main;
      return;
    }
  } catch (e) {
    console.warn('studio: the kept song could not be read', e);
  }
  await loadExample(kMainFile);
}

// A song of the site (an example) and every file it includes.
async function loadExample(main) {
  const files = new Map();
  const queue = [main];
  while (queue.length) {
    const name = queue.shift();
    if (files.has(name)) continue;
    const text = await fetchText(name);
    files.set(name, text);
    for (const m of text.matchAll(kIncludeRe)) queue.push(m[1]);
  }
  page.files = files;
  page.main = page.current = main;
  page.states.clear();
}

// base64url of bytes, and back.
function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
function fromBase64(text) {
  const raw = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return Uint8Array.from(raw, (c) => c.charCodeAt(0));
}
async function squeeze(bytes, stream) {
  return new Uint8Array(await new Response(new Blob([bytes]).stream().pipeThrough(stream)).arrayBuffer());
}

// A link that carries the song: its files, deflated, in the fragment (which
// no server sees).
async function shareLink() {
  const json = new TextEncoder().encode(JSON.stringify({ main: page.main, files: Object.fromEntries(page.files) }));
  const packed = await squeeze(json, new CompressionStream('deflate-raw'));
  return `${location.origin}${location.pathname}#${kShareKey}${toBase64(packed)}`;
}

// The song a link carries, in place of what was kept; the fragment is then
// dropped, so that a reload opens what was edited since.
async function loadShared() {
  const at = location.hash.indexOf(kShareKey);
  if (at < 0) return false;
  try {
    const json = await squeeze(fromBase64(location.hash.slice(at + kShareKey.length)), new DecompressionStream('deflate-raw'));
    const song = JSON.parse(new TextDecoder().decode(json));
    if (!song || typeof song.main !== 'string' || typeof song.files[song.main] !== 'string') throw new Error('no song in it');
    page.files = new Map(Object.entries(song.files).filter(([, t]) => typeof t === 'string'));
    page.main = page.current = song.main;
    history.replaceState(null, '', location.pathname + location.search);
    return true;
  } catch (e) {
    showError(`The link's song could not be read (${e.message}); the song kept in this browser is open instead.`);
    return false;
  }
}

function keep() {
  const files = {};
  for (const [name, text] of page.files) files[name] = text;
  try {
    localStorage.setItem(kStorageKey, JSON.stringify({ files, current: page.current, main: page.main }));
  } catch (e) {
    setStatus(`not kept: ${e.message}`, 'error');
  }
}

// A compiler position (1-based line and column) as a range of the document:
// the word that starts there, or one character.
function toRange(doc, line, column) {
  const l = doc.line(Math.min(Math.max(1, line || 1), doc.lines));
  const from = Math.min(l.from + Math.max(0, (column || 1) - 1), l.to);
  const word = /^[^\s;:,{}[\]]+/.exec(l.text.slice(from - l.from));
  return { from, to: word ? from + word[0].length : Math.min(from + 1, l.to) };
}

function fileOf(diagnostic) {
  const f = diagnostic.file;
  if (typeof f === 'number') return [...page.files.keys()][f] ?? page.main;
  if (!f) return page.main;
  const name = String(f).split('/').pop();
  return page.files.has(f) ? f : page.files.has(name) ? name : page.main;
}

function showDiagnostics(view) {
  const doc = view.state.doc;
  const here = page.diagnostics.filter((d) => fileOf(d) === page.current).map((d) => ({
    ...toRange(doc, d.line, d.column),
    severity: d.severity === 'warning' ? 'warning' : d.severity === 'error' ? 'error' : 'info',
    message: d.message,
    source: 'songc',
  }));
  view.dispatch(setDiagnostics(view.state, here));
  for (const tab of document.querySelectorAll('#files button')) {
    const count = page.diagnostics.filter((d) => fileOf(d) === tab.dataset.file && d.severity === 'error').length;
    tab.dataset.errors = count;
    tab.title = count ? `${count} error${count === 1 ? '' : 's'}` : '';
  }
}

function songLength() {
  const m = /^\s*length\s+(\d+)/m.exec(page.files.get(page.main) || '');
  return m ? Number(m[1]) : null;
}

function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

function built(view, result) {
  page.builds += 1;
  page.lastResult = result;
  page.diagnostics = result.diagnostics || [];
  showDiagnostics(view);
  const errors = page.diagnostics.filter((d) => d.severity === 'error').length;
  const warnings = page.diagnostics.filter((d) => d.severity === 'warning').length;
  $('build-status').title = result.ms === undefined ? '' : `the last build took ${result.ms} ms`;
  if (result.ok && errors === 0) {
    const rows = result.rows ?? songLength();
    const devices = (result.devices || []).length;
    setStatus(`built: ${rows === null ? '' : plural(rows, 'row') + ', '}${plural(devices, 'device')}` +
              (warnings ? `, ${plural(warnings, 'warning')}` : ''), 'built');
    if (result.image) play(result);
  } else {
    setStatus(`${plural(Math.max(errors, 1), 'error')}${warnings ? ', ' + plural(warnings, 'warning') : ''}`, 'failed');
  }
}

function build() {
  page.pending = null;
  keep();
  if (!page.worker) return;
  page.buildId += 1;
  setStatus('building…', 'building');
  page.worker.postMessage({ type: 'build', id: page.buildId, main: page.main, files: Object.fromEntries(page.files),
                           binaries: Object.fromEntries(page.binaries), since: page.lastKey });
}

function scheduleBuild() {
  clearTimeout(page.pending);
  page.pending = setTimeout(build, kBuildPauseMs);
}

function startWorker(view) {
  let worker;
  try {
    worker = new Worker('studio_worker.js');
  } catch (e) {
    setStatus(`no builds: ${e.message}`, 'error');
    return;
  }
  page.worker = worker;
  worker.onmessage = ({ data }) => {
    if (data.type === 'reference') {
      const reference = normaliseReference(data.reference);
      if (reference && reference.kinds.length) {
        page.reference = reference;
        page.language = songLanguage(reference);
        view.dispatch({ effects: languageSlot.reconfigure(page.language) });
      }
    } else if (data.type === 'built') {
      if (data.id === page.buildId) built(view, data.result);
    } else if (data.type === 'unavailable') {
      page.worker = null;
      setStatus(`no builds: ${data.message}`, 'error');
    }
  };
  worker.onerror = (e) => {
    page.worker = null;
    setStatus(`no builds: studio_worker.js failed (${e.message || 'missing'})`, 'error');
  };
  build();
}

// ---- Playing and the picture ----------------------------------------------

// A build that built: it plays (taking over from the one playing), and the
// picture follows it.
function play(result) {
  const first = !page.image;
  page.image = result.image;
  page.song = result.song;
  page.picture = result.picture;
  page.arrangement.show(result.picture, result.devices, result.song ? result.song.sections : []);
  if (first) {
    page.playback.open(result.image).then(() => {
      for (const b of document.querySelectorAll('#transport button')) b.disabled = false;
      page.opened = true;
      showPosition();
    }, (e) => showError(`The song cannot play: ${e.message}`));
  } else if (page.opened) {
    page.playback.build(result.image, result.since || page.lastKey);
  }
}

// bar.beat of a row, from the picture's bars and the song's rows per beat.
function barBeat(row) {
  const bars = page.picture ? page.picture.bars : [0];
  let low = 0, high = bars.length - 1;
  while (low < high) {
    const mid = (low + high + 1) >> 1;
    if (bars[mid] <= row) low = mid; else high = mid - 1;
  }
  const perBeat = page.song ? Math.max(1, page.song.rowsPerBeat) : 4;
  return { bar: low + 1, beat: Math.floor((row - bars[low]) / perBeat) + 1 };
}

function showPosition() {
  const p = page.playback;
  const row = p.row();
  const { bar, beat } = barBeat(row);
  const loopText = p.loop ? `bars ${barBeat(p.loop.from).bar}–${barBeat(Math.max(p.loop.from, p.loop.to - 1)).bar}` : '';
  page.transport.show({ playing: p.playing(), bar, beat, frame: p.frame, loop: p.loop, loopText,
                        readyMs: p.lastTakeOver ? p.lastTakeOver.ms : undefined });
  page.arrangement.setCursor(row);
  page.arrangement.setLevels(p.levels, p.playing());
}

let drawing = false;
function drawWhilePlaying() {
  if (drawing) return;
  drawing = true;
  const step = () => {
    showPosition();
    if (page.playback.playing()) requestAnimationFrame(step); else drawing = false;
  };
  requestAnimationFrame(step);
}

function download(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

const baseName = () => page.main.replace(/\.song$/, '');

// The build playing rendered whole in a worker of its own, as a WAV file
// laid out as the native render writes it.
function downloadWav() {
  if (!page.image) return;
  const worker = new Worker('worker.js');
  setStatus('rendering the WAV…', 'building');
  worker.onmessage = ({ data: m }) => {
    if (m.type === 'ready') {
      worker.postMessage({ type: 'wav', rows: -1 });
    } else if (m.type === 'progress') {
      setStatus(`rendering the WAV: ${Math.floor((100 * m.row) / Math.max(1, m.rows))}%`, 'building');
    } else if (m.type === 'wav') {
      worker.terminate();
      download(m.wav, `${baseName()}.wav`, 'audio/wav');
      setStatus('WAV downloaded', 'built');
    } else if (m.type === 'error') {
      worker.terminate();
      showError(`The WAV could not be rendered: ${m.message}`);
    }
  };
  worker.postMessage({ type: 'open', image: page.image.slice() });
}

// A file opened or dropped: a song replaces the song (its name becomes the
// main file's); a WAV goes into the song's folder as samples/NAME.wav.
async function openUserFile(view, file) {
  if (/\.wav$/i.test(file.name)) {
    const path = `samples/${file.name}`;
    page.binaries.set(path, new Uint8Array(await file.arrayBuffer()));
    setStatus(`${path} is in the song's folder: sample "${path}"`, 'built');
    build();
    return;
  }
  const text = await file.text();
  page.files = new Map([[file.name, text]]);
  page.main = page.current = file.name;
  page.states.clear();
  view.setState(newState(page.current));
  showTabs(view);
  keep();
  build();
}

function startPlaying(view) {
  page.playback = new Playback({
    onChange: () => {
      showPosition();
      if (page.playback.playing()) drawWhilePlaying();
    },
    onError: (e) => showError(`Playing stopped: ${e.message}`),
  });
  page.arrangement = new Arrangement($('arrangement'), {
    onSeek: (row) => page.playback.seek(row),
    onLoop: (range) => page.playback.setLoop(range),
    onMute: (devices) => page.playback.setMuted(devices),
  });
  page.transport = new Transport($('transport'), {
    play: () => page.playback.play(),
    pause: () => page.playback.pause(),
    stop: () => page.playback.stop(),
    clearLoop: () => {
      page.playback.setLoop(null);
      page.arrangement.setLoop(null);
    },
    downloadWav,
    downloadImage: () => page.image && download(page.image, `${baseName()}.img`, 'application/octet-stream'),
    downloadSource: () => download(page.files.get(page.current), page.current, 'text/plain'),
    share: async () => {
      const link = await shareLink();
      try {
        await navigator.clipboard.writeText(link);
        setStatus('a link to this song is copied', 'built');
      } catch {
        prompt('A link to this song:', link);
      }
    },
    open: (file) => openUserFile(view, file),
    example: async (name) => {
      if (!confirm('Open the example in place of this song? Your changes are lost.')) return;
      await loadExample(name);
      view.setState(newState(page.current));
      showTabs(view);
      keep();
      build();
    },
  }, kExamples);
  for (const b of document.querySelectorAll('#transport button')) b.disabled = true;
  // Space plays and pauses outside the editor.
  addEventListener('keydown', (e) => {
    if (e.key === ' ' && !e.target.closest('.cm-editor, input, textarea, button, summary')) {
      e.preventDefault();
      if (page.playback.wantPlaying) page.playback.pause(); else page.playback.play();
    }
  });
  addEventListener('dragover', (e) => e.preventDefault());
  addEventListener('drop', (e) => {
    e.preventDefault();
    for (const f of e.dataTransfer.files) openUserFile(view, f);
  });
}

function showTabs(view) {
  const bar = $('files');
  bar.replaceChildren();
  for (const name of page.files.keys()) {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.textContent = name;
    tab.dataset.file = name;
    tab.setAttribute('role', 'tab');
    tab.setAttribute('aria-selected', String(name === page.current));
    tab.addEventListener('click', () => openFile(view, name));
    bar.append(tab);
  }
}

function openFile(view, name) {
  if (name === page.current) return;
  page.states.set(page.current, view.state);
  page.current = name;
  view.setState(page.states.get(name) || newState(name));
  // A state kept from before the compiler's reference came highlights with the old one.
  view.dispatch({ effects: languageSlot.reconfigure(page.language) });
  for (const tab of document.querySelectorAll('#files button'))
    tab.setAttribute('aria-selected', String(tab.dataset.file === name));
  showDiagnostics(view);
  keep();
}

let extensions = null;
function newState(name) {
  return EditorState.create({ doc: page.files.get(name), extensions });
}

async function main() {
  const view = new EditorView({ parent: $('editor') });
  // For the browser test and the console.
  window.qmStudio = { page, view, shareLink, scrollTo: (at) => EditorView.scrollIntoView(at, { y: 'start', yMargin: 40 }) };

  // The native table first (it comes fast); the compiler's own when it is loaded.
  try {
    page.reference = normaliseReference(JSON.parse(await fetchText('reference.json')));
  } catch (e) {
    console.warn('studio: no reference.json', e);
  }
  try {
    await loadFiles();
  } catch (e) {
    showError(`The song could not be loaded: ${e.message}`);
    page.files.set(page.main, '');
  }
  if (!page.files.has(page.main)) page.main = kMainFile;
  if (!page.files.has(page.current)) page.current = page.main;
  page.language = songLanguage(page.reference);
  extensions = [
    basicSetup,
    keymap.of([indentWithTab]),
    languageSlot.of(page.language),
    songHighlighting,
    darkTheme,
    lintGutter(),
    autocompletion({ override: [songCompletion(() => page.reference, () => [...page.files.values()])] }),
    referenceHover(() => page.reference, () => [...page.files.values()]),
    EditorView.updateListener.of((update) => {
      if (!update.docChanged) return;
      page.files.set(page.current, update.state.doc.toString());
      page.lastKey = performance.timeOrigin + performance.now();
      // Without a compiler the status keeps saying why; the text is still kept.
      if (page.worker) setStatus('editing…', 'editing');
      scheduleBuild();
    }),
  ];
  view.setState(newState(page.current));
  showTabs(view);
  window.qmStudio.ready = true;
  $('reset').addEventListener('click', () => {
    if (!confirm('Put back the bundled song? Your changes are lost.')) return;
    localStorage.removeItem(kStorageKey);
    location.reload();
  });
  // Keys typed within the last pause are kept too when the page goes.
  addEventListener('pagehide', keep);
  startPlaying(view);
  startWorker(view);
}

main();
