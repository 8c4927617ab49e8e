// Bundles the studio's editor into one script for the site.
// usage: node build.mjs OUT.js
import { build } from 'esbuild';

const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs OUT.js');
  process.exit(2);
}
await build({
  entryPoints: [new URL('./src/studio.js', import.meta.url).pathname],
  bundle: true,
  format: 'esm',
  target: ['es2020'],
  minify: true,
  sourcemap: false,
  legalComments: 'eof',
  outfile: out,
  logLevel: 'warning',
});
