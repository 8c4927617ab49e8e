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

const kBuildPauseMs = 250;      // a build starts this long after the last key
const kStorageKey = 'quillmoor-studio';
const kMainFile = 'quillmoor.song';
const kIncludeRe = /^\s*include\s+"([^"]+)"/gm;

const page = {
  files: new Map(),      // name -> text, in the order the song reads them
  states: new Map(),     // name -> the editor's state of that file
  current: kMainFile,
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
  try {
    const kept = JSON.parse(localStorage.getItem(kStorageKey) || 'null');
    if (kept && kept.files && typeof kept.files[kMainFile] === 'string') {
      for (const [name, text] of Object.entries(kept.files)) page.files.set(name, text);
      if (page.files.has(kept.current)) page.current = kept.current;
      return;
    }
  } catch (e) {
    console.warn('studio: the kept song could not be read', e);
  }
  const queue = [kMainFile];
  while (queue.length) {
    const name = queue.shift();
    if (page.files.has(name)) continue;
    const text = await fetchText(name);
    page.files.set(name, text);
    for (const m of text.matchAll(kIncludeRe)) queue.push(m[1]);
  }
}

function keep() {
  const files = {};
  for (const [name, text] of page.files) files[name] = text;
  try {
    localStorage.setItem(kStorageKey, JSON.stringify({ files, current: page.current }));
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
  if (typeof f === 'number') return [...page.files.keys()][f] ?? kMainFile;
  if (!f) return kMainFile;
  const name = String(f).split('/').pop();
  return page.files.has(f) ? f : page.files.has(name) ? name : kMainFile;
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
  const m = /^\s*length\s+(\d+)/m.exec(page.files.get(kMainFile) || '');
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
  page.worker.postMessage({ type: 'build', id: page.buildId, main: kMainFile, files: Object.fromEntries(page.files) });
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
  window.qmStudio = { page, view, scrollTo: (at) => EditorView.scrollIntoView(at, { y: 'start', yMargin: 40 }) };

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
    page.files.set(kMainFile, '');
  }
  if (!page.files.has(page.current)) page.current = kMainFile;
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
  startWorker(view);
}

main();
