// The song language's words as the lexer (song_lexer.cpp) splits them and the
// compiler reads them; shared by the highlighter, the hover and completion.

// Statements of the top level (the compiler's list in compiler_declarations.cpp).
export const topStatements = ['tempo', 'rows-per-beat', 'length', 'bank', 'include', 'master', 'device', 'pattern',
                              'section', 'send', 'order', 'play'];
// Statements of a device's, pattern's or section's block besides its columns.
export const blockStatements = ['rows', 'channels', 'window', 'send', 'play', 'sample', 'wave', 'loop', 'loop-start',
                                'loop-end', 'loop-mode', 'forward-only', 'flags', 'root-key', 'bank-offset'];
// Words inside a statement: places, ramps, sequences, placements.
export const modifiers = ['at', 'from', 'every', 'rows', 'ramp', 'to', 'swing', 'seq', 'step', 'on', 'for', 'times',
                          'transpose', 'rate', 'format', 'data', 'yes', 'no'];
export const atoms = ['off', 'keep'];

const noteRe = /^[A-Ga-g](?:(?:#|b)-?|-)\d{1,2}$/;
const chordQualities = '(?:maj7|maj9|m7b5|7sus4|dim7|add9|sus2|sus4|dim|aug|m6|m7|m9|m|6|7|9)?';
const chordRe = new RegExp(`^[A-G](?:#|b)?${chordQualities}(?:/[A-G](?:#|b)?)?(?:@\\d{1,2})?$`);
export const positionRe = /^b\d+(?:\.\d+){0,2}$/;
// A value in a unit (readMeasure): the unit ends the word.
export const measureRe = /^[+-]?\d+(?:\.\d+)?(kHz|Hz|ms|s|dB|st|%|rows|row|beats|beat|bars|bar)(?![\w#%-])/;
const fractionRe = /^\d+\/\d+(?![\w#%/-])/;
// Word characters; '/' before a letter and '@' before a digit keep a chord whole; '->' ends a word.
const wordRe = /^[A-Za-z_](?:[A-Za-z0-9_#]|-(?!>)|\/(?=[A-Za-z_])|@(?=\d))*/;

export function isNote(word) {
  return noteRe.test(word);
}
export function isChord(word) {
  return !isNote(word) && chordRe.test(word);
}

// Column names are written filter-cutoff, filterCutoff or FILTERCUTOFF alike.
export function columnKey(word) {
  return word.toLowerCase().replace(/-/g, '');
}

// A per-channel column names its channel after it: note2, slot10.
export function splitChannel(word) {
  const m = /^(.*?[a-z-])(\d{1,2})$/i.exec(word);
  return m ? { base: m[1], channel: Number(m[2]) } : { base: word, channel: 0 };
}

// The tokens of one line, as the highlighter sees them: {from, to, type, text}.
// `unit` is the unit part of a measure, after its number.
export function scanLine(line) {
  const out = [];
  let i = 0;
  const push = (type, length) => {
    out.push({ from: i, to: i + length, type, text: line.slice(i, i + length) });
    i += length;
  };
  while (i < line.length) {
    const rest = line.slice(i);
    let m;
    if ((m = /^[ \t\r]+/.exec(rest))) {
      i += m[0].length;
    } else if (rest[0] === '#' || rest.startsWith('//')) {
      push('comment', rest.length);
    } else if (rest[0] === '"') {
      m = /^"(?:\\.|[^"\\])*"?/.exec(rest);
      push('string', m[0].length);
    } else if ((m = measureRe.exec(rest))) {
      push('number', m[0].length - m[1].length);
      push('unit', m[1].length);
    } else if ((m = fractionRe.exec(rest))) {
      push('number', m[0].length);
    } else if ((m = /^(?:0[xX][0-9a-fA-F]+|[+-]?\d+)/.exec(rest))) {
      push('number', m[0].length);
    } else if ((m = wordRe.exec(rest))) {
      let word = m[0];
      // A bar position keeps its beat and row: "b17.3.2" is one word.
      if (/^b\d+$/.test(word)) word = /^b\d+(?:\.\d+)*/.exec(rest)[0];
      push('word', word.length);
    } else if (rest.startsWith('->') || rest.startsWith('..')) {
      push('operator', 2);
    } else if (rest[0] === '.') {
      push('skip', 1);
    } else if (/^[:,;{}[\]]/.test(rest)) {
      push('punctuation', 1);
    } else {
      push('invalid', 1);
    }
  }
  return out;
}
