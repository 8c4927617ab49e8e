// The studio's builds, off the page's thread so that typing never waits for
// the compiler: the song compiler compiled to WebAssembly (songc.js and
// songc.wasm, behind song_compiler.js, which this bundle holds), given the
// song's texts and the binary files they name (samples, the sound bank),
// fetched once each. Bundled into the site's studio_worker.js, a classic
// worker, since songc.js is a classic script.
import { SongCompiler } from '../../site/song_compiler.js';

const kBank = 'quillmoor.dls';
const kSampleRe = /^\s*(?:sample|bank)\s+"([^"]+)"/gm;

let compiler = null;
const binaries = new Map();  // path -> Promise of Uint8Array, or of null when the site has no such file
let queued = null;           // the newest build asked for while one runs
let running = false;

function fetchBinary(path) {
  if (!binaries.has(path))
    binaries.set(path, fetch(path).then((r) => (r.ok ? r.arrayBuffer() : null)).then((b) => (b ? new Uint8Array(b) : null),
                                                                                    () => null));
  return binaries.get(path);
}

async function load() {
  const wasm = await fetch('songc.wasm');
  if (!wasm.ok) throw new Error(`songc.wasm: ${wasm.status} ${wasm.statusText || 'missing'}`);
  const bytes = new Uint8Array(await wasm.arrayBuffer());
  try {
    importScripts('songc.js');
  } catch (e) {
    throw new Error(`songc.js did not load (${e.message})`);
  }
  /* global createSongCompiler */
  compiler = await SongCompiler.create(bytes, createSongCompiler);
  postMessage({ type: 'reference', reference: compiler.reference() });
}

// Paths of samples and banks are relative to the file that names them.
function relative(file, path) {
  const dir = file.includes('/') ? file.slice(0, file.lastIndexOf('/') + 1) : '';
  return path.startsWith('/') ? path.slice(1) : dir + path;
}

async function build({ id, files, main, binaries: given = {}, since }) {
  const inputs = { ...files, ...given };
  const wanted = new Set([kBank]);
  for (const [name, text] of Object.entries(files))
    for (const m of text.matchAll(kSampleRe)) wanted.add(relative(name, m[1]));
  await Promise.all([...wanted].map(async (path) => {
    if (inputs[path]) return;  // dropped or opened into the song's folder
    const bytes = await fetchBinary(path);
    // A file the site lacks is left out: the compiler names it in its message.
    if (bytes) inputs[path] = bytes;
  }));
  let result;
  const began = performance.now();
  try {
    result = compiler.compile(inputs, main);
  } catch (e) {
    result = { ok: false, image: null, devices: [],
               diagnostics: [{ file: main, line: 1, column: 1, severity: 'error', message: `the compiler failed: ${e.message}` }] };
  }
  // The image goes to the page without a copy, for whatever plays it.
  const image = result.image || null;
  postMessage({ type: 'built', id, result: { ok: result.ok, rows: result.song ? result.song.rows : undefined,
                                             song: result.song || null, diagnostics: result.diagnostics || [],
                                             devices: result.devices || [], image, since,
                                             picture: result.picture || null,
                                             ms: Math.round(performance.now() - began) } },
              image ? [image.buffer] : []);
}

async function drain() {
  if (running) return;
  running = true;
  while (queued) {
    const request = queued;
    queued = null;
    await build(request);
  }
  running = false;
}

const loaded = load().then(() => true, (e) => {
  postMessage({ type: 'unavailable', message: e.message });
  return false;
});

onmessage = ({ data }) => {
  if (data.type !== 'build') return;
  queued = data;
  loaded.then((ok) => ok && drain());
};
