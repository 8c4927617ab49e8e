// The column reference (kinds and their columns) and what the song's text
// declares: devices with their kinds, patterns and sections, and which
// device's block a place in the text stands in.
import { scanLine, columnKey, splitChannel } from './song_words.js';

// The reference as the page uses it: { kinds: [{ name, number, role, summary,
// columns: [{ index, name, perChannel, meaning, unit, range, default }] }],
// statements, words }. Takes the compiler's reference() or the native table's
// JSON (reference.mjs), which has the range whole and the channels marked.
export function normaliseReference(raw) {
  if (!raw || !Array.isArray(raw.kinds)) return null;
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const kinds = raw.kinds.map((k) => ({
    name: text(k.name),
    number: k.number ?? k.kind,
    role: text(k.role),
    summary: text(k.summary),
    columns: [
      ...(k.columns || []).map((c) => {
        // A column repeated per channel is named "note1..note10".
        const channels = /^([a-z-]+)1\.\.\1\d+$/.exec(text(c.name));
        return {
          index: text(c.index),
          name: channels ? channels[1] : text(c.name),
          perChannel: !!(c.perChannel || channels),
          meaning: text(c.meaning),
          unit: text(c.unit) === '-' ? '' : text(c.unit),
          range: c.range !== undefined ? text(c.range) : c.lowest !== undefined ? `${c.lowest} to ${c.highest}` : '',
          default: text(c.default),
        };
      }),
      // Names a song writes that set a column against another ("sweep-start").
      ...(k.derived || []).map((d) => ({
        index: '', name: text(d.name), perChannel: false, unit: text(d.unit), range: '', default: '',
        meaning: `sets ${d.sets} against ${d.against}: ${text(d.meaning)}`,
      })),
    ],
  }));
  return { kinds, byName: new Map(kinds.map((k) => [k.name, k])), statements: raw.statements || null,
           words: raw.words || null };
}

// The column `word` names in `kind` (with channel digits, any spelling), or null.
export function findColumn(reference, kindName, word) {
  const kind = reference && reference.byName.get(kindName);
  if (!kind) return null;
  const key = columnKey(word);
  const direct = kind.columns.find((c) => columnKey(c.name) === key);
  if (direct) return direct;
  const { base, channel } = splitChannel(word);
  if (channel > 0) return kind.columns.find((c) => (c.perChannel || c.name === 'note') && columnKey(c.name) === columnKey(base)) || null;
  return null;
}

// Every kind that has a column of that name, with the column.
export function columnsNamed(reference, word) {
  if (!reference) return [];
  const out = [];
  for (const kind of reference.kinds) {
    const column = findColumn(reference, kind.name, word);
    if (column) out.push({ kind, column });
  }
  return out;
}

// Names the text declares: devices (with their kinds), patterns (with their
// devices) and sections. texts: the song's files' texts.
export function declarations(texts) {
  const devices = new Map([['master', 'master']]);
  const patterns = new Map();
  const sections = new Set();
  for (const text of texts) {
    for (const line of text.split('\n')) {
      const words = scanLine(line).filter((t) => t.type === 'word').map((t) => t.text);
      if (words[0] === 'device' && words[1]) devices.set(words[1], words[2] || '');
      else if (words[0] === 'pattern' && words[1]) patterns.set(words[1], words[2] === 'for' ? words[3] || '' : '');
      else if (words[0] === 'section' && words[1]) sections.add(words[1]);
    }
  }
  return { devices, patterns, sections };
}

// The head of the block that `offset` stands in ("device kick percussion {"),
// as its words, or [] at the top level. Blocks do not nest in the language, so
// the nearest unclosed '{' before the place is its block.
export function enclosingHead(text, offset) {
  const lines = text.slice(0, offset).split('\n');
  let depth = 0;
  for (let n = lines.length - 1; n >= 0; n--) {
    const tokens = scanLine(lines[n]);
    for (let t = tokens.length - 1; t >= 0; t--) {
      const token = tokens[t];
      if (token.type !== 'punctuation') continue;
      if (token.text === '}') depth += 1;
      else if (token.text === '{') {
        if (depth === 0) return tokens.slice(0, t).filter((x) => x.type === 'word').map((x) => x.text);
        depth -= 1;
      }
    }
  }
  return [];
}

// The kind whose columns are written at `offset`: the device's own, the
// master's, a pattern's (written for a device or for a kind: "pattern riff
// for unison-synth"); '' at the top level or in a section.
export function kindAt(text, offset, decl, reference) {
  const head = enclosingHead(text, offset);
  if (head[0] === 'master') return 'master';
  if (head[0] === 'device') return head[2] || '';
  if (head[0] === 'pattern') {
    const target = head[2] === 'for' ? head[3] : decl.patterns.get(head[1]);
    if (decl.devices.has(target)) return decl.devices.get(target);
    return reference && reference.byName.has(target) ? target : '';
  }
  return '';
}
