// The song compiler in the page: songc.wasm (the compiler of `songtool
// build`) behind a small object, for a window, a worker or node.
//
//   import {SongCompiler} from './song_compiler.js';
//   // songc.js is a classic script: importScripts('songc.js') in a worker,
//   // a <script> in a page, or createRequire(...)('./songc.js') in node; it
//   // defines the factory createSongCompiler.
//   const c = await SongCompiler.create(wasmBytes /* ArrayBuffer of songc.wasm */, createSongCompiler);
//   const r = c.compile({'song.song': text, 'samples/kick.wav': bytes, 'quillmoor.dls': bytes}, 'song.song');
//
// compile(files, mainPath, {bank} = {}) builds `mainPath` as
// `songtool build mainPath [--bank bank]` does, reading its includes,
// samples and bank from `files` only (path -> string, Uint8Array or
// ArrayBuffer; paths are relative, as the song names them from the main
// file's folder). Without `bank` and without a `bank` statement in the song,
// a file 'quillmoor.dls' stands for the player's own bank. It returns
//   {ok,                       true when an image was built
//    image,                    Uint8Array of the image (the bytes songtool writes), or null
//    diagnostics: [{file, line, column, severity: 'error'|'warning', message,
//                   text}],    errors first; text is the line songtool prints
//    files,                    the sources read, main file first
//    devices: [{name, kind, kindName}],  by device index, master first (when ok)
//    bank,                     the bank wave names came from ('' when none)
//    song: {tempo, rowsPerBeat, rows, bars, frames, sampleRate,
//           sections: [{name, first, end}]} or null}
// A line or column of 0 means the diagnostic has no place in a file.
//
// reference() returns what `songtool columns` tells: {kinds: [{kind, name,
// role, summary, layout, columns: [{index, name, meaning, unit, lowest,
// highest, default}], derived: [...]}], statements, words, units, kindNames}
// (the statement words, the words inside statements, the units a value is
// written in, and the kind names a device takes), for completion and
// highlighting.

const encoder = new TextEncoder();

export class SongCompiler {
  static async create(wasmBytes, createSongCompiler) {
    const module = await createSongCompiler({wasmBinary: wasmBytes});
    return new SongCompiler(module);
  }

  constructor(module) {
    this.module = module;
    this.referenceCache = null;
  }

  // Bytes into the module's memory (NUL-terminated when `terminate`); the
  // caller frees the address.
  copyIn(bytes, terminate = false) {
    const m = this.module;
    const at = m._malloc(bytes.length + (terminate ? 1 : 0) || 1);
    m.HEAPU8.set(bytes, at);
    if (terminate) m.HEAPU8[at + bytes.length] = 0;
    return at;
  }

  withString(text, use) {
    const at = this.copyIn(encoder.encode(text), true);
    try {
      return use(at);
    } finally {
      this.module._free(at);
    }
  }

  compile(files, mainPath, {bank = ''} = {}) {
    const m = this.module;
    m._qmc_reset();
    for (const [path, content] of Object.entries(files)) {
      const bytes = typeof content === 'string'  ? encoder.encode(content)
                    : content instanceof Uint8Array ? content
                                                   : new Uint8Array(content);
      const dataAt = this.copyIn(bytes);
      try {
        this.withString(path, (pathAt) => m._qmc_put_file(pathAt, dataAt, bytes.length));
      } finally {
        m._free(dataAt);
      }
    }
    const ok = this.withString(mainPath, (mainAt) => this.withString(bank, (bankAt) => m._qmc_compile(mainAt, bankAt)));
    const result = JSON.parse(m.UTF8ToString(m._qmc_result_json()));
    // A copy: the module's memory may move when it grows.
    result.image = ok ? m.HEAPU8.slice(m._qmc_image_data(), m._qmc_image_data() + m._qmc_image_size()) : null;
    // Sources and samples stay only as long as a compile needs them.
    m._qmc_reset();
    return result;
  }

  reference() {
    if (!this.referenceCache) this.referenceCache = JSON.parse(this.module.UTF8ToString(this.module._qmc_reference_json()));
    return this.referenceCache;
  }
}
