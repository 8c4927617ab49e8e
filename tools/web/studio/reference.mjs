// Writes the column reference as the studio reads it (kinds, their columns
// with meaning, unit, range and default), from the native songtool's own
// table, for the page to use until the compiler in the browser gives it.
// usage: node reference.mjs SONGTOOL OUT.json
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';

const [songtool, out] = process.argv.slice(2);
if (!songtool || !out) {
  console.error('usage: node reference.mjs SONGTOOL OUT.json');
  process.exit(2);
}
const run = (...args) => execFileSync(songtool, ['columns', ...args], { encoding: 'utf8' });

// "   1  percussion       instrument  Drum synth: ..."
const kinds = [];
for (const line of run().split('\n')) {
  const m = /^\s*(\d+)\s+(\S+)\s+(master|instrument|effect)\s+(.*)$/.exec(line);
  if (m) kinds.push({ number: Number(m[1]), name: m[2], role: m[3], summary: m[4].trim(), columns: [] });
}
if (kinds.length === 0) throw new Error('songtool columns listed no kinds');

const unquote = (s) => s.replace(/`/g, '').trim();
for (const kind of kinds) {
  const text = run(kind.name, '--markdown');
  for (const line of text.split('\n')) {
    const cells = line.split(' | ');
    if (line.startsWith('| ') && cells.length === 6 && !line.startsWith('| column') && !line.startsWith('|---')) {
      const [index, name, meaning, unit, range, byDefault] = cells.map((c) => c.replace(/^\| |\s*\|$/g, ''));
      // A column repeated per channel is written `note1`..`note10`.
      const perChannel = /^`([a-z-]+)1`\.\.`\1\d+`$/.exec(name);
      kind.columns.push({
        index: unquote(index),
        name: perChannel ? perChannel[1] : unquote(name),
        perChannel: !!perChannel,
        meaning: meaning.trim(),
        unit: unit.trim() === '-' ? '' : unit.trim(),
        range: range.trim(),
        default: byDefault.trim(),
      });
    }
    // Names a song writes that are not columns of the image ("sweep-start").
    const also = /^Also written: `([a-z-]+)` \(([^)]*)\), (.*)$/.exec(line);
    if (also)
      kind.columns.push({ index: '', name: also[1], perChannel: false, meaning: also[3].replace(/\.$/, ''),
                          unit: also[2], range: '', default: '', written: true });
  }
}
writeFileSync(out, JSON.stringify({ kinds }, null, 1) + '\n');
