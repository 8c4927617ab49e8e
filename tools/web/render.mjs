// node tools/web/render.mjs IMAGE OUT.wav [--rows N] [--bank PATH] [--module DIR] [--scalar] [--state PATH]
//
// Renders a song image through the WebAssembly engine into a WAV file laid
// out as `songtool render` writes it. The module (quillmoor.js and .wasm, the
// SIMD build; with --scalar quillmoor-scalar.js and .wasm, the build without
// SIMD) and the default sound bank come from build-web/site (what
// scripts/web builds), or from --module DIR. With --state, the render starts
// at the row of a state the native engine wrote (build-web/site/states/) and
// --rows counts from there: it equals `songtool render --from ROW`.
import {readFileSync, writeFileSync, renameSync} from 'node:fs';
import {createRequire} from 'node:module';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';

const kSampleRate = 44100;
const kChunkFrames = 65536;  // a row is at most 88200 frames
const usage =
    'usage: node tools/web/render.mjs IMAGE OUT.wav [--rows N] [--bank PATH] [--module DIR] [--scalar] [--state PATH]';

function fail(message, code = 1) {
  process.stderr.write(`render.mjs: ${message}\n`);
  process.exit(code);
}

const args = process.argv.slice(2);
let imagePath = null, outPath = null, rows = -1, bankPath = null, engineName = 'quillmoor', statePath = null;
let moduleDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'build-web', 'site');
for (let i = 0; i < args.length; ++i) {
  const a = args[i];
  if ((a === '--rows' || a === '--bank' || a === '--module' || a === '--state') && i + 1 < args.length) {
    const value = args[++i];
    if (a === '--rows') {
      if (!/^\d+$/.test(value)) fail(`--rows takes a whole number, not '${value}'`, 2);
      rows = Number(value);
    } else if (a === '--bank') {
      bankPath = value;
    } else if (a === '--state') {
      statePath = value;
    } else {
      moduleDir = value;
    }
  } else if (a === '--scalar') {
    engineName = 'quillmoor-scalar';
  } else if (a.startsWith('-')) {
    fail(`unknown option '${a}'\n${usage}`, 2);
  } else if (imagePath === null) {
    imagePath = a;
  } else if (outPath === null) {
    outPath = a;
  } else {
    fail(usage, 2);
  }
}
if (imagePath === null || outPath === null) fail(usage, 2);

const read = (path) => {
  try {
    return readFileSync(path);
  } catch (error) {
    fail(`cannot read ${path}: ${error.message}`);
  }
};

const createQuillmoor = createRequire(import.meta.url)(resolve(moduleDir, `${engineName}.js`));
const engine = await createQuillmoor({wasmBinary: read(join(moduleDir, `${engineName}.wasm`))});
const image = read(imagePath);
const bank = read(bankPath ?? join(moduleDir, 'quillmoor.dls'));

const copyIn = (bytes) => {
  const at = engine._malloc(Math.max(bytes.length, 1));
  engine.HEAPU8.set(bytes, at);
  return at;
};
const imageAt = copyIn(image), bankAt = copyIn(bank), errorAt = engine._malloc(256);
const song = engine._qm_open(imageAt, image.length, bankAt, bank.length, errorAt, 256);
if (!song) fail(`${imagePath}: ${engine.UTF8ToString(errorAt)}`);

if (statePath !== null) {
  const state = read(statePath);
  const stateAt = copyIn(state);
  if (engine._qm_restore_state(song, stateAt, state.length) !== 0) fail(`${statePath}: not a state of this song`);
  engine._free(stateAt);
}

// Whole rows, each pulled in pieces of at most a chunk.
const first = engine._qm_row(song);
const last = rows < 0 ? engine._qm_rows(song) : Math.min(first + rows, engine._qm_rows(song));
const pcm = engine._malloc(kChunkFrames * 4);
const pieces = [];
let bytes = 0;
while (engine._qm_row(song) < last) {
  const n = engine._qm_render_s16(song, pcm, Math.min(kChunkFrames, engine._qm_row_frames_left(song)));
  if (n === 0) break;
  pieces.push(engine.HEAPU8.slice(pcm, pcm + 4 * n));
  bytes += 4 * n;
}

const header = Buffer.alloc(44);
header.write('RIFF', 0, 'latin1');
header.writeUInt32LE(bytes + 36, 4);
header.write('WAVEfmt ', 8, 'latin1');
header.writeUInt32LE(16, 16);
header.writeUInt16LE(1, 20);
header.writeUInt16LE(2, 22);
header.writeUInt32LE(kSampleRate, 24);
header.writeUInt32LE(4 * kSampleRate, 28);
header.writeUInt16LE(4, 32);
header.writeUInt16LE(16, 34);
header.write('data', 36, 'latin1');
header.writeUInt32LE(bytes, 40);

// Written whole or not at all.
const temporary = `${outPath}.partial`;
try {
  writeFileSync(temporary, Buffer.concat([header, ...pieces]));
  renameSync(temporary, outPath);
} catch (error) {
  fail(`cannot write ${outPath}: ${error.message}`);
}
