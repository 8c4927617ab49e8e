// node tests/web_compiler_test.mjs [--site DIR] [--songtool PATH]
//
// The song compiler built for the page (songc.wasm, through
// tools/web/site/song_compiler.js) against `songtool build` of the same
// files, each run in a folder holding exactly those files: the same image
// byte for byte and the same diagnostics as songtool prints them, for the
// project's song, every song of the language guide, the fuzz seeds, and
// broken sources. A WAV at a rate only a resampler could take is refused
// with a plain reason (the page's compiler has none). Needs the native build
// (build/songtool, build/quillmoor.dls) and scripts/web (build-web/site).
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
let site = join(root, 'build-web', 'site');
let songtool = join(root, 'build', 'songtool');
const args = process.argv.slice(2);
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--site' && i + 1 < args.length) site = resolve(args[++i]);
  else if (args[i] === '--songtool' && i + 1 < args.length) songtool = resolve(args[++i]);
  else throw new Error(`usage: node tests/web_compiler_test.mjs [--site DIR] [--songtool PATH]`);
}

const {SongCompiler} = await import(join(site, 'song_compiler.js'));
const createSongCompiler = createRequire(import.meta.url)(join(site, 'songc.js'));
const compiler = await SongCompiler.create(readFileSync(join(site, 'songc.wasm')), createSongCompiler);

// songtool takes build/quillmoor.dls (next to it) as the player's bank; the
// page's compiler takes the folder's quillmoor.dls.
const bank = readFileSync(join(dirname(songtool), 'quillmoor.dls'));
const samples = {};
for (const name of readdirSync(join(root, 'data', 'samples')))
  if (name.endsWith('.wav')) samples[`samples/${name}`] = readFileSync(join(root, 'data', 'samples', name));

const scratch = mkdtempSync(join(tmpdir(), 'web-compiler-'));
let folders = 0;

// songtool build in a folder of exactly `files`: its image (null on
// failure) and the lines it printed.
function nativeBuild(files, mainPath, options) {
  const folder = join(scratch, String(++folders));
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(dirname(join(folder, path)), {recursive: true});
    writeFileSync(join(folder, path), content);
  }
  const run = spawnSync(songtool, ['build', mainPath, '-o', 'out.img', ...(options.bank ? ['--bank', options.bank] : [])],
                        {cwd: folder, encoding: 'utf8'});
  assert.ok(run.status === 0 || run.status === 1, `songtool build ${mainPath}: status ${run.status} ${run.stderr}`);
  const image = run.status === 0 ? readFileSync(join(folder, 'out.img')) : null;
  return {image, lines: run.stderr.split('\n').filter((line) => line !== '')};
}

// Both compilers on the same files; returns the page's result.
function compareBuilds(what, files, mainPath, options = {}) {
  const native = nativeBuild(files, mainPath, options);
  const web = compiler.compile(files, mainPath, options);
  assert.deepEqual(web.diagnostics.map((d) => d.text), native.lines, `${what}: the diagnostics differ`);
  assert.equal(web.ok, native.image !== null, `${what}: one compiler built it, the other did not`);
  if (native.image) assert.ok(Buffer.from(web.image).equals(native.image), `${what}: the images differ`);
  return web;
}

let checked = 0;

// The project's song with its include and samples, the bank taken as the
// player's own and once as --bank gives it.
{
  const files = {
    'quillmoor.song': readFileSync(join(root, 'data', 'quillmoor.song'), 'utf8'),
    'quillmoor-score.song': readFileSync(join(root, 'data', 'quillmoor-score.song')),
    'quillmoor.dls': bank,
    ...samples,
  };
  const web = compareBuilds('quillmoor.song', files, 'quillmoor.song');
  assert.ok(web.ok);
  assert.deepEqual(web.files, ['quillmoor.song', 'quillmoor-score.song']);
  assert.equal(web.devices[0].name, 'master');
  assert.ok(web.devices.some((d) => d.name === 'drums' && d.kindName === 'sample-player'));
  assert.ok(web.song.rows > 0 && web.song.bars > 0 && web.song.sections.length > 0);
  const withoutDefault = {...files, 'my.dls': bank};
  delete withoutDefault['quillmoor.dls'];
  compareBuilds('quillmoor.song --bank my.dls', withoutDefault, 'quillmoor.song', {bank: 'my.dls'});
  checked += 2;
}

// The language guide's songs, as tests/song_language_doc_test.cpp reads
// them: a block marked ```song is a song, blocks marked ```song NAME are
// parts of one. They stand where data/example.song would.
{
  const doc = readFileSync(join(root, 'docs', 'song-language.md'), 'utf8');
  const songs = [];
  const parts = new Map();
  const fence = '\n```song';
  for (let at = doc.indexOf(fence); at >= 0; at = doc.indexOf(fence, at + 1)) {
    const lineEnd = doc.indexOf('\n', at + 1);
    const close = doc.indexOf('\n```\n', lineEnd);
    if (lineEnd < 0 || close < 0) break;
    const name = doc.slice(at + fence.length, lineEnd).trim();
    const text = doc.slice(lineEnd + 1, close + 1);
    if (name === '') songs.push({name: `song ${songs.length + 1}`, text});
    else if (parts.has(name)) songs[parts.get(name)].text += text;
    else parts.set(name, songs.push({name, text}) - 1);
  }
  assert.ok(songs.length >= 3, 'the quick start, the tutorial and the complete example');
  for (const song of songs) {
    const web = compareBuilds(song.name, {'example.song': song.text, 'quillmoor.dls': bank, ...samples}, 'example.song');
    assert.ok(web.ok, `${song.name} builds`);
    ++checked;
  }
}

// The fuzz seeds: a device of every kind with the song's own bank, an
// include, and a part that does not build alone.
{
  const seeds = join(root, 'tests', 'fuzz', 'seeds', 'songs');
  const files = {'kick.wav': samples['samples/kick.wav'], 'bank.dls': bank, 'quillmoor.dls': bank};
  for (const name of readdirSync(seeds)) files[name] = readFileSync(join(seeds, name), 'utf8');
  for (const name of readdirSync(seeds)) {
    compareBuilds(name, files, name);
    ++checked;
  }
}

// Broken sources: the diagnostics carry songtool's place and words.
const song = (body) => `tempo 120\nrows-per-beat 4\nlength 16\n${body}`;
const broken = [
  {what: 'an unknown statement', text: song('device lead saw-synth {\n  rows 16\n}\ntempp 3\n')},
  {what: 'a value out of range', text: song('device lead saw-synth {\n  rows 16\n  volume 300 at 0\n}\n')},
  {what: 'a missing sample', text: song('device d sample-player {\n  sample "samples/none.wav"\n  rows 16\n}\n')},
  {what: 'a missing include', text: song('include "parts/none.song"\n')},
  {what: 'a warning only', text: song('device lead saw-synth {\n  rows 16\n}\ndevice quiet saw-synth {\n  rows 16\n}\n')},
];
for (const {what, text} of broken) {
  const web = compareBuilds(what, {'broken.song': text, 'quillmoor.dls': bank, ...samples}, 'broken.song');
  assert.ok(web.diagnostics.length > 0, `${what}: no diagnostic`);
  for (const d of web.diagnostics) {
    const place = d.line > 0 ? `${d.file}:${d.line}:${d.column}` : d.file;
    assert.equal(d.text, `${place}: ${d.severity}: ${d.message}`);
  }
  ++checked;
}
{
  const web = compiler.compile({'broken.song': broken[0].text}, 'broken.song');
  assert.equal(web.ok, false);
  assert.equal(web.image, null);
  const d = web.diagnostics[0];
  assert.deepEqual([d.file, d.line, d.column, d.severity], ['broken.song', 7, 1, 'error']);
  assert.match(d.message, /^unknown statement 'tempp'/);
}

// A WAV at 44 100 Hz: songtool resamples it, the page's compiler says why it
// cannot; 11 025 and 22 050 Hz files (the project's samples) built above.
{
  const frames = 441;
  const wav = Buffer.alloc(44 + 2 * frames);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + 2 * frames, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);  // PCM
  wav.writeUInt16LE(1, 22);  // mono
  wav.writeUInt32LE(44100, 24);
  wav.writeUInt32LE(2 * 44100, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(2 * frames, 40);
  for (let i = 0; i < frames; ++i) wav.writeInt16LE(Math.round(8000 * Math.sin(i / 7)), 44 + 2 * i);
  const text = song('device d sample-player {\n  sample "fast.wav"\n  rows 16\n}\n');
  assert.ok(nativeBuild({'fast.wav': wav, 'fast.song': text, 'quillmoor.dls': bank}, 'fast.song', {}).image);
  const web = compiler.compile({'fast.wav': wav, 'fast.song': text, 'quillmoor.dls': bank}, 'fast.song');
  assert.equal(web.ok, false);
  assert.deepEqual(web.diagnostics.map((d) => [d.line, d.column, d.severity]), [[5, 10, 'error']]);
  assert.match(web.diagnostics[0].message, /^fast\.wav: sample rate 44100 Hz: .* no resampler/);
}

// The reference is the table `songtool columns --markdown` prints, line for
// line, and names the kinds `songtool columns` lists.
{
  const reference = compiler.reference();
  const kindList = spawnSync(songtool, ['columns'], {encoding: 'utf8'}).stdout.split('\n');
  const listed = kindList.slice(1).filter((l) => /^ *\d+  /.test(l)).map((l) => l.trim().split(/ +/)[1]);
  assert.deepEqual(reference.kinds.map((k) => k.name), listed);
  const markdown = spawnSync(songtool, ['columns', '--markdown'], {encoding: 'utf8'}).stdout;
  const tableLines = markdown.split('\n').filter((l) => /^\| [0-9]/.test(l));
  const cell = (text) => text.replaceAll('|', '\\|');
  const fromJson = [];
  for (const role of ['instrument', 'effect', 'master'])
    for (const kind of reference.kinds.filter((k) => k.role === role))
      for (const c of kind.columns)
        fromJson.push(`| ${c.index} | \`${c.name.replace('..', '`..`')}\` | ${cell(c.meaning)} | ${cell(c.unit)} | ` +
                      `${cell(c.lowest)} to ${cell(c.highest)} | ${cell(c.default)} |`);
  assert.ok(tableLines.length > 0);
  assert.deepEqual(fromJson, tableLines);
  assert.ok(reference.statements.includes('device') && reference.kindNames.includes('master'));
}

rmSync(scratch, {recursive: true, force: true});
console.log(`web_compiler_test: ${checked} builds equal songtool's, diagnostics and the reference agree`);
