// What the editor tells the musician about the song's words: the reference
// entry of a column or value under the pointer, and completion of statements,
// kinds, columns and the song's own names.
import { hoverTooltip } from '@codemirror/view';
import { scanLine, isNote, columnKey, topStatements, blockStatements, modifiers, atoms } from './song_words.js';
import { findColumn, columnsNamed, declarations, kindAt } from './reference.js';

const kNoteNames = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
const kFlats = { Db: 'C#', Eb: 'D#', Gb: 'F#', Ab: 'G#', Bb: 'A#' };
const kA4Key = 69;
const kA4Hz = 440;

// The key of a note as the granular sampler counts it: 60 is C-4.
function noteKey(word) {
  const m = /^([A-Ga-g])(#|b)?-?(\d{1,2})$/.exec(word);
  if (!m) return null;
  const letter = m[1].toUpperCase();
  const name = m[2] === 'b' ? kFlats[letter + 'b'] : letter + (m[2] || '');
  const index = kNoteNames.indexOf(name);
  if (index < 0) return null;
  return 12 * (Number(m[3]) + 1) + index;
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function columnEntry(kind, column, written) {
  const box = element('div', 'ref');
  const title = element('div', 'ref-title');
  title.append(element('code', 'ref-name', written || column.name),
               element('span', 'ref-kind', ` ${kind.name} column${column.index !== '' ? ' ' + column.index : ''}`));
  box.append(title, element('p', 'ref-meaning', column.meaning));
  const facts = element('dl', 'ref-facts');
  for (const [label, value] of [['unit', column.unit], ['range', column.range], ['default', column.default]]) {
    if (!value) continue;
    facts.append(element('dt', '', label), element('dd', '', value));
  }
  box.append(facts);
  return box;
}

// The word or value under `pos` on its line, and the tokens of the line.
function tokenAt(state, pos) {
  const line = state.doc.lineAt(pos);
  const tokens = scanLine(line.text);
  const at = pos - line.from;
  const index = tokens.findIndex((t) => t.from <= at && at <= t.to && t.type !== 'comment');
  return { line, tokens, index };
}

export function referenceHover(getReference, getTexts) {
  return hoverTooltip((view, pos) => {
    const reference = getReference();
    if (!reference) return null;
    const { line, tokens, index } = tokenAt(view.state, pos);
    if (index < 0) return null;
    let token = tokens[index];
    let first = index;
    if (token.type === 'unit') first = index - 1;
    const text = view.state.doc.toString();
    const kindName = kindAt(text, line.from + token.from, declarations(getTexts()), reference);
    let dom = null;
    if (token.type === 'word' && reference.byName.has(token.text)) {
      const kind = reference.byName.get(token.text);
      dom = element('div', 'ref');
      dom.append(element('div', 'ref-title', ''), element('p', 'ref-meaning', kind.summary));
      dom.firstChild.append(element('code', 'ref-name', kind.name), element('span', 'ref-kind', ` kind ${kind.number}, ${kind.role}`));
    } else if (token.type === 'word' && isNote(token.text)) {
      const key = noteKey(token.text);
      if (key === null) return null;
      const hz = kA4Hz * 2 ** ((key - kA4Key) / 12);
      dom = element('div', 'ref');
      dom.append(element('div', 'ref-title', `${token.text}: ${hz.toFixed(2)} Hz, key ${key}`));
    } else {
      // A column's name, or a value written to the column named before it
      // (past the words of a ramp, a swing or a place: "cutoff ramp 20 to 200").
      const isColumn = (w) => (kindName ? !!findColumn(reference, kindName, w) : columnsNamed(reference, w).length > 0);
      let named = -1;
      if (token.type === 'word') {
        if (isColumn(token.text)) named = index;
      } else if (['number', 'unit', 'skip', 'operator'].includes(token.type)) {
        for (let t = first - 1; t >= 0; t--) {
          const x = tokens[t];
          if (x.type === 'punctuation') break;
          if (x.type !== 'word' || modifiers.includes(x.text) || atoms.includes(x.text)) continue;
          if (isColumn(x.text)) named = t;
          break;
        }
      }
      if (named < 0) return null;
      const word = tokens[named].text;
      const found = kindName ? [{ kind: reference.byName.get(kindName), column: findColumn(reference, kindName, word) }]
                             : columnsNamed(reference, word);
      dom = element('div', 'ref-list');
      for (const { kind, column } of found.slice(0, 4)) dom.append(columnEntry(kind, column, word));
      if (found.length > 4) dom.append(element('p', 'ref-more', `and in ${found.length - 4} more kinds`));
      if (token.type !== 'word') token = { ...token, from: tokens[first].from };
    }
    return {
      pos: line.from + token.from,
      end: line.from + token.to,
      above: true,
      create: () => ({ dom }),
    };
  }, { hoverTime: 300 });
}

export function songCompletion(getReference, getTexts) {
  return (context) => {
    const word = context.matchBefore(/[A-Za-z_][\w#-]*/);
    if (!word && !context.explicit) return null;
    const from = word ? word.from : context.pos;
    const reference = getReference();
    const state = context.state;
    const line = state.doc.lineAt(from);
    const before = scanLine(line.text.slice(0, from - line.from));
    // The statement's tokens before the word: after a row label, ';' or '{'.
    let start = before.length;
    while (start > 0 && !(before[start - 1].type === 'punctuation' && /[:;{]/.test(before[start - 1].text))) start--;
    const statement = before.slice(start).filter((t) => t.type !== 'comment');
    const previous = statement.length ? statement[statement.length - 1].text : '';
    const decl = declarations(getTexts());
    const kindName = kindAt(state.doc.toString(), from, decl, reference);
    const options = [];
    const add = (labels, type, detail) => {
      for (const label of labels) options.push({ label, type, detail });
    };
    const kindColumns = (name) => {
      const kind = reference && reference.byName.get(name);
      return kind ? kind.columns.map((c) => (c.perChannel ? c.name + '1' : c.name)) : [];
    };
    const columns = () => {
      if (kindName) add(kindColumns(kindName), 'property', kindName);
      else if (reference) {
        const seen = new Set();
        for (const kind of reference.kinds)
          for (const c of kindColumns(kind.name)) if (!seen.has(columnKey(c))) seen.add(columnKey(c)), add([c], 'property', '');
      }
    };
    if (statement.length === 0) {
      if (kindName || isInsideBlock(state, from)) {
        add(blockStatements, 'keyword', 'statement');
        columns();
      } else {
        add((reference && reference.statements) || topStatements, 'keyword', 'statement');
      }
    } else if (statement[0].text === 'device' && statement.length === 2) {
      // Kinds that make a device (not the master, not the reserved numbers).
      if (reference) add(reference.kinds.filter((k) => k.name !== 'master' && k.columns.length).map((k) => k.name), 'type', 'kind');
    } else if (['for', 'on', '->', 'send', 'order'].includes(previous)) {
      add([...decl.devices.keys()], 'variable', 'device');
      // A pattern may be written for a kind rather than a device.
      if (previous === 'for' && reference)
        add(reference.kinds.filter((k) => k.name !== 'master' && k.columns.length).map((k) => k.name), 'type', 'kind');
    } else if (previous === 'play') {
      add([...decl.patterns.keys()], 'function', 'pattern');
      add([...decl.sections], 'function', 'section');
    } else if (!['device', 'pattern', 'section'].includes(previous)) {
      columns();
      add(modifiers, 'keyword', '');
      add(atoms, 'constant', '');
    }
    if (options.length === 0) return null;
    return { from, options, validFor: /^[\w#-]*$/ };
  };
}

function isInsideBlock(state, pos) {
  let depth = 0;
  const text = state.doc.sliceString(0, pos);
  for (const line of text.split('\n'))
    for (const t of scanLine(line))
      if (t.type === 'punctuation') depth += t.text === '{' ? 1 : t.text === '}' ? -1 : 0;
  return depth > 0;
}
