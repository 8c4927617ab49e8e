// Highlighting of the song language: a line tokenizer (song_words.js) read by
// CodeMirror's stream parser, with the words classed by where they stand in a
// statement and by the column reference (kinds, columns).
import { StreamLanguage, HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { Tag, tags } from '@lezer/highlight';
import { scanLine, isNote, isChord, positionRe, topStatements, blockStatements, modifiers, atoms, columnKey,
         splitChannel } from './song_words.js';

const songTags = {
  statement: Tag.define(tags.keyword),
  modifier: Tag.define(tags.keyword),
  kind: Tag.define(tags.typeName),
  column: Tag.define(tags.propertyName),
  note: Tag.define(tags.literal),
  chord: Tag.define(tags.literal),
  position: Tag.define(tags.literal),
  unit: Tag.define(tags.unit),
  definition: Tag.define(tags.variableName),
  name: Tag.define(tags.variableName),
  atom: Tag.define(tags.atom),
  skip: Tag.define(tags.punctuation),
};

// Each kind of word gets a class of its own (studio.css colours them) so that
// the page and its test can tell them apart.
export const songHighlighting = syntaxHighlighting(HighlightStyle.define([
  { tag: songTags.statement, class: 'tok-statement' },
  { tag: songTags.modifier, class: 'tok-modifier' },
  { tag: songTags.kind, class: 'tok-kind' },
  { tag: songTags.column, class: 'tok-column' },
  { tag: songTags.note, class: 'tok-note' },
  { tag: songTags.chord, class: 'tok-chord' },
  { tag: songTags.position, class: 'tok-position' },
  { tag: songTags.unit, class: 'tok-unit' },
  { tag: songTags.definition, class: 'tok-definition' },
  { tag: songTags.name, class: 'tok-name' },
  { tag: songTags.atom, class: 'tok-atom' },
  { tag: songTags.skip, class: 'tok-skip' },
  { tag: tags.number, class: 'tok-number' },
  { tag: tags.string, class: 'tok-string' },
  { tag: tags.comment, class: 'tok-comment' },
  { tag: tags.operator, class: 'tok-operator' },
  { tag: tags.punctuation, class: 'tok-punctuation' },
  { tag: tags.invalid, class: 'tok-invalid' },
]));

// reference: the normalised column reference (reference.js), or null.
export function songLanguage(reference) {
  const kinds = new Set(reference ? reference.kinds.map((k) => k.name) : []);
  // The compiler's own lists when it gave them; the words of song_words.js else.
  const statements = new Set((reference && reference.statements) || topStatements);
  const words = new Set((reference && reference.words) || []);
  const columns = new Set();
  if (reference) for (const k of reference.kinds) for (const c of k.columns) columns.add(columnKey(c.name));
  const isColumn = (word) => {
    if (/^column\d+$/i.test(word) || columns.has(columnKey(word))) return true;
    const { base, channel } = splitChannel(word);
    return channel > 0 && columns.has(columnKey(base));
  };

  function classify(word, state) {
    const first = state.statementStart;
    const previous = state.previous;
    if (positionRe.test(word)) return 'position';
    if (atoms.includes(word)) return 'atom';
    if (first && state.depth === 0 && statements.has(word)) return 'statement';
    if (first && state.depth > 0 && blockStatements.includes(word)) return 'statement';
    if (previous === 'device' || previous === 'pattern' || previous === 'section') return 'definition';
    // The master is a statement of its own, and elsewhere the name of device 0.
    if (word === 'master') return 'name';
    if (kinds.has(word) && state.words === 2 && state.head === 'device') return 'kind';
    if (isNote(word)) return 'note';
    if (isChord(word)) return 'chord';
    if (isColumn(word)) return 'column';
    if (modifiers.includes(word) || words.has(word)) return 'modifier';
    if (kinds.has(word)) return 'kind';
    return 'name';
  }

  return StreamLanguage.define({
    name: 'song',
    startState: () => ({ depth: 0, statementStart: true, previous: '', head: '', words: 0, unitNext: 0 }),
    copyState: (s) => ({ ...s }),
    token(stream, state) {
      if (stream.sol()) {
        state.statementStart = true;
        state.words = 0;
        state.previous = '';
      }
      if (stream.eatSpace()) return null;
      if (state.unitNext) {
        stream.pos += state.unitNext;
        state.unitNext = 0;
        return 'unit';
      }
      const [token, next] = scanLine(stream.string.slice(stream.pos));
      stream.pos += token.to;
      // A measure's unit stands right after its number ("1.2kHz").
      if (token.type === 'number' && next && next.type === 'unit') state.unitNext = next.to - next.from;
      switch (token.type) {
        case 'word': {
          const style = classify(token.text, state);
          if (state.statementStart) state.head = token.text;
          state.statementStart = false;
          state.previous = token.text;
          state.words += 1;
          return style;
        }
        case 'punctuation':
          if (token.text === '{') state.depth += 1;
          if (token.text === '}') state.depth = Math.max(0, state.depth - 1);
          // A row label ("16:"), a block's start and ';' start a statement.
          if (token.text === ':' || token.text === '{' || token.text === ';') {
            state.statementStart = true;
            state.words = 0;
            state.previous = '';
          }
          return 'punctuation';
        case 'number':
          // "16:" and "b5.2:" label the row; the word after it is a column.
          state.previous = token.text;
          return 'number';
        default:
          state.statementStart = false;
          return token.type;
      }
    },
    languageData: { commentTokens: { line: '#' } },
    tokenTable: songTags,
  });
}
