// Bundles the studio's editor into one script for the site (OUT.js), and
// its build worker beside it (studio_worker.js).
// usage: node build.mjs OUT.js
import { build } from 'esbuild';
import { dirname, join } from 'node:path';

const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs OUT.js');
  process.exit(2);
}
const common = { bundle: true, target: ['es2020'], minify: true, legalComments: 'eof', logLevel: 'warning' };
const source = (name) => new URL(`./src/${name}`, import.meta.url).pathname;
// The page's script, an ES module.
await build({ ...common, entryPoints: [source('studio.js')], format: 'esm', outfile: out });
// The worker that builds the song, a classic script: it loads songc.js with importScripts.
await build({ ...common, entryPoints: [source('worker.js')], format: 'iife',
              outfile: join(dirname(out), 'studio_worker.js') });
