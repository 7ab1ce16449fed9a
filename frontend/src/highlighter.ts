// The keyword highlighter of the terminal views: it reads a session's output as it streams by, keeps track of the
// control sequences (the program's own colours, reverse video, the alternate screen) and colours addresses,
// high percentages and words of failure, warning and success in the plain text between them. Every character of
// the output is kept, in order; only colour sequences around keywords are added.

export const HIGHLIGHT_KEY = 'zolt.terminal.highlight';

/** The preference: on unless "0" is stored; a failing read counts as on. */
export function highlightPreference(read: (key: string) => string | null): boolean {
  try {
    return read(HIGHLIGHT_KEY) !== '0';
  } catch {
    return true;
  }
}

export function storeHighlightPreference(write: (key: string, value: string) => void, on: boolean): void {
  try {
    write(HIGHLIGHT_KEY, on ? '1' : '0');
  } catch {
    // not remembered
  }
}

const OCTET = '(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)';
const BAD =
  'errors?|fail(?:ed|ure|ures|s)?|fatal|critical|panic|exception|denied|refused|unreachable|timed? ?out|abort(?:ed)?|' +
  'segfault|killed|invalid|corrupt(?:ed)?|offline|no such file or directory|not found|erros?|falha(?:s|ou)?|' +
  'negad[oa]|recusad[oa]';
const WARN = 'warn(?:ing|ings)?|deprecated|retry(?:ing)?|degraded|avisos?';
const GOOD =
  'ok|success(?:ful(?:ly)?)?|succeeded|passed|done|enabled|running|online|connected|established|listen(?:ing)?|' +
  'started|healthy|active|sucesso';

/** The six alternatives, one capture group each, in the order in which they win. */
export const KEYWORD_PATTERN = new RegExp(
  [
    `\\b(https?:\\/\\/[^\\s'"<>]+)`,
    `\\b(${OCTET}(?:\\.${OCTET}){3}(?:\\/\\d{1,2})?(?::\\d{1,5})?)\\b`,
    `\\b(\\d{1,3}(?:[.,]\\d+)?%)`,
    `\\b(${BAD})\\b`,
    `\\b(${WARN})\\b`,
    `\\b(${GOOD})\\b`,
  ].join('|'),
  'gi',
);

const URL_CODE = 94;
const IP_CODE = 96;
const BAD_CODE = 91;
const WARN_CODE = 93;
const GOOD_CODE = 92;

/** The colour sequence that opens a match, by colour code; every match is closed by CLOSE. */
const OPEN: string[] = [];
for (const code of [URL_CODE, IP_CODE, BAD_CODE, WARN_CODE, GOOD_CODE]) OPEN[code] = `\x1b[${code}m`;
const CLOSE = '\x1b[39m';

// The pattern says what matches; the scanner below finds the same matches without running it. Every
// alternative starts with a word character at a word boundary, so a match can only begin where a word begins:
// the scanner visits the words of a run once and tries at each only what can start there (a URL at "http", an
// address or a percentage at a digit, a keyword otherwise), each by hand, in the pattern's order. The keyword
// groups only match whole words, so their spellings are listed once from the group patterns and a word is looked
// up by a hash of its letters, after a check of its first letter and length that turns most words away. The
// spellings with a space (the phrases) all belong to the bad group, and their first words are no keywords
// themselves; only at those words does a small pattern run. (In the web engine, one replace with the six-way
// pattern ran at well under 1 MB/s.)

/** Every text a pattern without repetition matches: literals, "x?", "[ab]" and "(?:a|b)" groups. */
function spellings(pattern: string): string[] {
  let at = 0;
  const alternatives = (): string[] => {
    const all: string[] = [];
    for (;;) {
      all.push(...sequence());
      if (pattern[at] !== '|') return all;
      at++;
    }
  };
  const sequence = (): string[] => {
    let texts = [''];
    while (at < pattern.length && pattern[at] !== '|' && pattern[at] !== ')') {
      let atom: string[];
      if (pattern.startsWith('(?:', at)) {
        at += 3;
        atom = alternatives();
        at++; // ")"
      } else if (pattern[at] === '[') {
        const close = pattern.indexOf(']', at);
        atom = [...pattern.slice(at + 1, close)];
        at = close + 1;
      } else {
        atom = [pattern[at++]!];
      }
      if (pattern[at] === '?') {
        at++;
        atom = ['', ...atom];
      }
      texts = texts.flatMap((text) => atom.map((piece) => text + piece));
    }
    return texts;
  };
  return alternatives();
}

/** The keyword groups' words (lower case) and their colours, the phrases, and the phrases' first words. */
const WORD_CODES = new Map<string, number>();
const phrases: string[] = [];
for (const [group, code] of [
  [BAD, BAD_CODE],
  [WARN, WARN_CODE],
  [GOOD, GOOD_CODE],
] as const) {
  for (const spelling of spellings(group)) {
    if (spelling.includes(' ')) phrases.push(spelling);
    else if (!WORD_CODES.has(spelling)) WORD_CODES.set(spelling, code);
  }
}
const PHRASE_HEADS = new Set(phrases.map((phrase) => phrase.slice(0, phrase.indexOf(' '))));
const PHRASE_AT = new RegExp(`(?:${phrases.join('|')})\\b`, 'iy');

/** Per lower-case first letter, a bit for every length of a word or phrase head that starts with it. */
const LENGTHS = new Uint32Array(128);
for (const word of [...WORD_CODES.keys(), ...PHRASE_HEADS]) {
  if (word.length < 32) LENGTHS[word.charCodeAt(0)]! |= 1 << word.length;
}

/** Word characters of the pattern's word boundaries: ASCII letters, digits and the underscore. */
const WORD = new Uint8Array(128);
for (let c = 0; c < 128; c++) {
  WORD[c] = Number((c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a) || c === 0x5f);
}
const isWord = (c: number) => c < 128 && WORD[c] === 1;
const isDigit = (c: number) => c >= 0x30 && c <= 0x39;

/** The length of a sticky pattern's match at `at`, 0 for none. */
function matchAt(pattern: RegExp, run: string, at: number): number {
  pattern.lastIndex = at;
  return pattern.test(run) ? pattern.lastIndex - at : 0;
}

/** The words by a hash of their letters, in an open-addressed table of word numbers (0 for an empty slot):
 * the word, and its colour or PHRASE for a phrase's first word. */
const PHRASE = -1;
const hashOf = (run: string, from: number, to: number): number => {
  let h = 0;
  for (let k = from; k < to; k++) h = (Math.imul(h, 31) + (run.charCodeAt(k) | 0x20)) | 0;
  return h;
};
const TABLE_WORDS: string[] = [''];
const TABLE_CODES: number[] = [0];
for (const [word, code] of [...WORD_CODES, ...[...PHRASE_HEADS].map((head) => [head, PHRASE] as const)]) {
  TABLE_WORDS.push(word);
  TABLE_CODES.push(code);
}
const TABLE_MASK = 511;
const TABLE = new Uint16Array(TABLE_MASK + 1);
for (let w = 1; w < TABLE_WORDS.length; w++) {
  let slot = hashOf(TABLE_WORDS[w]!, 0, TABLE_WORDS[w]!.length) & TABLE_MASK;
  while (TABLE[slot] !== 0) slot = (slot + 1) & TABLE_MASK;
  TABLE[slot] = w;
}

/** The colour of the word run[from, to) in any case, PHRASE for a phrase's first word, 0 for none. */
function wordAt(run: string, from: number, to: number): number {
  const length = to - from;
  for (let slot = hashOf(run, from, to) & TABLE_MASK; TABLE[slot] !== 0; slot = (slot + 1) & TABLE_MASK) {
    const w = TABLE[slot]!;
    const word = TABLE_WORDS[w]!;
    if (word.length !== length) continue;
    let k = 0;
    while (k < length && (run.charCodeAt(from + k) | 0x20) === word.charCodeAt(k)) k++;
    if (k === length) return TABLE_CODES[w]!;
  }
  return 0;
}

/** White space as the pattern's \\s knows it. */
function isSpace(c: number): boolean {
  if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0xa0) return false;
  return (
    c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f ||
    c === 0x205f || c === 0x3000 || c === 0xfeff
  );
}

// The scanner reads a run text[from, to) in place, without slicing it out, and stops its reads at `to`. The few
// reads that may pass it (the "http://" of a URL, the phrase pattern) find there the ESC that ends the run or the
// end of the text, neither of which a match can take in: they see the run's end as the pattern does.

/** The length of the URL pattern's match at a word start, 0 for none: "http" or "https" in any case, "://" and
 * at least one character other than white space, quotes, "<" and ">". */
function urlAt(text: string, at: number, to: number): number {
  if ((text.charCodeAt(at + 1) | 0x20) !== 0x74 || (text.charCodeAt(at + 2) | 0x20) !== 0x74 || (text.charCodeAt(at + 3) | 0x20) !== 0x70) return 0;
  let p = at + 4;
  if ((text.charCodeAt(p) | 0x20) === 0x73) p++;
  if (text.charCodeAt(p) !== 0x3a || text.charCodeAt(p + 1) !== 0x2f || text.charCodeAt(p + 2) !== 0x2f) return 0;
  p += 3;
  const start = p;
  for (; p < to; p++) {
    const c = text.charCodeAt(p);
    if (c === 0x27 || c === 0x22 || c === 0x3c || c === 0x3e || isSpace(c)) break;
  }
  return p > start && p <= to ? p - at : 0;
}

/** A digit run's length from `at`. */
function digits(text: string, at: number, to: number): number {
  let k = at;
  while (k < to && isDigit(text.charCodeAt(k))) k++;
  return k - at;
}

/** An octet of the address pattern: 0 to 255 in one or two digits, or 100 to 255 in three. */
function octet(text: string, at: number, length: number): boolean {
  if (length === 1 || length === 2) return true;
  if (length !== 3) return false;
  const a = text.charCodeAt(at) - 0x30;
  const v = a * 100 + (text.charCodeAt(at + 1) - 0x30) * 10 + (text.charCodeAt(at + 2) - 0x30);
  return a === 1 || (a === 2 && v <= 255);
}

const boundaryAt = (text: string, at: number, to: number) => at >= to || !isWord(text.charCodeAt(at));

/** The length of the address pattern's match at a word start, 0 for none. */
function addressAt(text: string, at: number, to: number): number {
  let p = at;
  for (let k = 0; k < 4; k++) {
    if (k > 0) {
      if (p >= to || text.charCodeAt(p) !== 0x2e) return 0;
      p++;
    }
    const d = digits(text, p, to);
    if (!octet(text, p, d)) return 0;
    p += d;
  }
  const port = (from: number): number => {
    if (from >= to || text.charCodeAt(from) !== 0x3a) return 0;
    const d = digits(text, from + 1, to);
    return d >= 1 && d <= 5 && boundaryAt(text, from + 1 + d, to) ? from + 1 + d : 0;
  };
  if (p < to && text.charCodeAt(p) === 0x2f) {
    const d = digits(text, p + 1, to);
    if (d >= 1 && d <= 2) {
      const q = p + 1 + d;
      const withPort = port(q);
      if (withPort > 0) return withPort - at;
      if (boundaryAt(text, q, to)) return q - at;
    }
  }
  const withPort = port(p);
  if (withPort > 0) return withPort - at;
  return boundaryAt(text, p, to) ? p - at : 0;
}

/** The length of the percentage pattern's match at a word start, 0 for none. */
function percentAt(text: string, at: number, to: number): number {
  const d = digits(text, at, to);
  if (d > 3) return 0;
  const p = at + d;
  if (p >= to) return 0;
  const c = text.charCodeAt(p);
  if (c === 0x2e || c === 0x2c) {
    const f = digits(text, p + 1, to);
    if (f > 0 && p + 1 + f < to && text.charCodeAt(p + 1 + f) === 0x25) return p + 2 + f - at;
  }
  return c === 0x25 ? p + 1 - at : 0;
}

/** The colour of a percentage match text[at, at + length): 90 or more is bad, 75 or more a warning. */
function percentCode(text: string, at: number, length: number): number {
  // Whole numbers (at most three digits) are read here; a decimal fraction by the number parser.
  let value = 0;
  for (let k = at; k < at + length - 1; k++) {
    const digit = text.charCodeAt(k) - 0x30;
    if (digit < 0 || digit > 9) {
      value = Number.parseFloat(text.slice(at, at + length - 1).replace(',', '.'));
      break;
    }
    value = value * 10 + digit;
  }
  return value >= 90 ? BAD_CODE : value >= 75 ? WARN_CODE : 0;
}

/** The colour code of an entry that replaces its text with one of `Matches.texts`. */
const REPLACE = -1;

/** The coloured matches found so far in a text: start, end and colour code of each, in order; or a stretch of
 * the text to replace (code REPLACE, the replacement in `texts`). */
class Matches {
  at = new Int32Array(3 * 64);
  count = 0;
  texts: string[] = [];

  replace(start: number, end: number, text: string): void {
    this.add(start, end, REPLACE);
    this.texts.push(text);
  }

  add(start: number, end: number, code: number): void {
    if (3 * this.count === this.at.length) {
      const grown = new Int32Array(this.at.length * 2);
      grown.set(this.at);
      this.at = grown;
    }
    const k = 3 * this.count++;
    this.at[k] = start;
    this.at[k + 1] = end;
    this.at[k + 2] = code;
  }
}

/** Finds the coloured matches of the plain text run text[from, to). */
function scanKeywords(text: string, from: number, to: number, found: Matches): void {
  let i = from;
  while (i < to) {
    const c = text.charCodeAt(i);
    if (!isWord(c)) {
      i++;
      continue;
    }
    // A word begins at i (what came before it in the run is not a word character).
    let end = i + 1;
    while (end < to && isWord(text.charCodeAt(end))) end++;
    let length = 0;
    let code = 0;
    if (isDigit(c)) {
      length = addressAt(text, i, to);
      if (length > 0) {
        code = IP_CODE;
      } else {
        length = percentAt(text, i, to);
        if (length > 0) code = percentCode(text, i, length);
      }
    } else {
      const letter = c | 0x20;
      if (letter === 0x68) {
        length = urlAt(text, i, to);
        if (length > 0) code = URL_CODE;
      }
      if (length === 0 && end - i < 32 && letter < 128 && ((LENGTHS[letter]! >>> (end - i)) & 1) === 1) {
        const word = wordAt(text, i, end);
        if (word === PHRASE) {
          length = matchAt(PHRASE_AT, text, i);
          if (length > 0) code = BAD_CODE;
        } else if (word !== 0) {
          code = word;
          length = end - i;
          // A label such as "Active:" stays as it is.
          if (code === GOOD_CODE && end < to && text.charCodeAt(end) === 0x3a) code = 0;
        }
      }
    }
    if (length === 0) {
      i = end;
      continue;
    }
    if (code !== 0) found.add(i, i + length, code);
    i += length;
  }
}

/** The text with the colour sequences written around its matches. */
function paint(text: string, found: Matches): string {
  if (found.count === 0) return text;
  return (found.texts.length === 0 ? paintAscii(text, found) : null) ?? paintAny(text, found);
}

function paintAny(text: string, found: Matches): string {
  let out = '';
  let copied = 0;
  let replaced = 0;
  for (let k = 0; k < 3 * found.count; k += 3) {
    const start = found.at[k]!, end = found.at[k + 1]!, code = found.at[k + 2]!;
    out += text.slice(copied, start);
    out += code === REPLACE ? found.texts[replaced++]! : OPEN[code]! + text.slice(start, end) + CLOSE;
    copied = end;
  }
  return out + text.slice(copied);
}

// Plain ASCII text, by far the most common, is written into bytes and read back as one string: in the web engine
// that is several times faster than joining slices of it.
let paintBytes = new Uint8Array(64 * 1024);
const asciiDecoder = new TextDecoder('latin1');

/** Whether every byte is below 0x80, read four at a time. */
function isAscii(bytes: Uint8Array): boolean {
  const n = bytes.length;
  let k = 0;
  const head = Math.min(n, (4 - (bytes.byteOffset & 3)) & 3);
  for (; k < head; k++) if (bytes[k]! >= 0x80) return false;
  const words = (n - k) >> 2;
  if (words > 0) {
    const quads = new Uint32Array(bytes.buffer, bytes.byteOffset + k, words);
    for (let w = 0; w < words; w++) if ((quads[w]! & 0x80808080) !== 0) return false;
    k += 4 * words;
  }
  for (; k < n; k++) if (bytes[k]! >= 0x80) return false;
  return true;
}

/** Copies text[from, to) into `out` from `o` on; the end of the copy, or -1 at a character beyond ASCII. */
function copyAscii(text: string, from: number, to: number, out: Uint8Array, o: number): number {
  for (let k = from; k < to; k++) {
    const c = text.charCodeAt(k);
    if (c >= 0x80) return -1;
    out[o++] = c;
  }
  return o;
}

/** Writes ESC [ a b m into `out` at `o`. */
function writeSgr(out: Uint8Array, o: number, a: number, b: number): number {
  out[o] = ESC;
  out[o + 1] = 0x5b;
  out[o + 2] = a;
  out[o + 3] = b;
  out[o + 4] = 0x6d;
  return o + 5;
}

/** The text painted through bytes, or null when it holds a character beyond ASCII. */
function paintAscii(text: string, found: Matches): string | null {
  const size = text.length + 10 * found.count;
  if (paintBytes.length < size) paintBytes = new Uint8Array(size + (size >> 1));
  const out = paintBytes;
  const at = found.at;
  let o = 0;
  let copied = 0;
  for (let k = 0; k < 3 * found.count; k += 3) {
    const start = at[k]!, end = at[k + 1]!, code = at[k + 2]!;
    o = copyAscii(text, copied, start, out, o);
    if (o < 0) return null;
    // ESC [ 9x m (every colour code is one of the 90s), the match, ESC [ 39 m.
    o = writeSgr(out, o, 0x39, 0x30 + (code - 90));
    o = copyAscii(text, start, end, out, o);
    if (o < 0) return null;
    o = writeSgr(out, o, 0x33, 0x39);
    copied = end;
  }
  o = copyAscii(text, copied, text.length, out, o);
  return o < 0 ? null : asciiDecoder.decode(out.subarray(0, o));
}

/** One plain text run with its keywords coloured. */
export function colourKeywords(run: string): string {
  const found = new Matches();
  scanKeywords(run, 0, run.length, found);
  return paint(run, found);
}

const ESC = 0x1b;
const BEL = 0x07;

// The terminal parser's states (xterm.js's, which the SSH session's screen mirror runs as well), so that the
// highlighter takes for text exactly what the widget prints, and for a string what it holds as one.
const GROUND = 0;
const ESCAPE = 1;
const ESCAPE_INTERMEDIATE = 2;
const CSI_ENTRY = 3;
const CSI_PARAM = 4;
const CSI_INTERMEDIATE = 5;
const CSI_IGNORE = 6;
const OSC = 7;
const DCS_ENTRY = 8;
const DCS_PARAM = 9;
const DCS_INTERMEDIATE = 10;
const DCS_IGNORE = 11;
const DCS_PASSTHROUGH = 12;
const SOS_PM_APC = 13;

/** The state after `c` in `state`. CAN, SUB, ESC and the C1 controls act the same in every state; BEL ends
 * only an OSC; a character from U+00A0 up (but U+FEFF) ends an escape, a CSI or DCS head and an SOS, PM or APC string. */
export function nextState(state: number, c: number): number {
  // The widget drops every U+FEFF before its parser sees it, so it ends no string or sequence.
  if (c === 0xfeff) return state;
  if (c === ESC) return ESCAPE;
  if (c === 0x18 || c === 0x1a) return GROUND;
  if (c >= 0x80 && c < 0xa0) {
    if (c === 0x9b) return CSI_ENTRY;
    if (c === 0x9d) return OSC;
    if (c === 0x90) return DCS_ENTRY;
    if (c === 0x98 || c === 0x9e || c === 0x9f) return SOS_PM_APC;
    return GROUND;
  }
  const control = c < 0x20 || c === 0x7f;
  const wide = c >= 0xa0;
  switch (state) {
    case GROUND:
      return GROUND;
    case ESCAPE:
      if (control) return ESCAPE;
      if (wide) return GROUND;
      if (c < 0x30) return ESCAPE_INTERMEDIATE;
      if (c === 0x5b) return CSI_ENTRY;
      if (c === 0x5d) return OSC;
      if (c === 0x50) return DCS_ENTRY;
      if (c === 0x58 || c === 0x5e || c === 0x5f) return SOS_PM_APC;
      return GROUND;
    case ESCAPE_INTERMEDIATE:
      if (control) return ESCAPE_INTERMEDIATE;
      return !wide && c < 0x30 ? ESCAPE_INTERMEDIATE : GROUND;
    case CSI_ENTRY:
    case CSI_PARAM:
    case CSI_INTERMEDIATE:
      if (control) return state;
      if (wide || c >= 0x40) return GROUND; // dispatched (a final) or dropped
      if (c < 0x30) return CSI_INTERMEDIATE;
      if (state === CSI_INTERMEDIATE) return CSI_IGNORE;
      return c < 0x3c || state === CSI_ENTRY ? CSI_PARAM : CSI_IGNORE;
    case CSI_IGNORE:
      return !control && !wide && c >= 0x40 ? GROUND : CSI_IGNORE;
    case OSC:
      return c === BEL ? GROUND : OSC;
    case DCS_ENTRY:
    case DCS_PARAM:
    case DCS_INTERMEDIATE:
      if (control) return state;
      if (wide) return GROUND;
      if (c >= 0x40) return DCS_PASSTHROUGH;
      if (c < 0x30) return DCS_INTERMEDIATE;
      if (state === DCS_INTERMEDIATE) return DCS_IGNORE;
      return c < 0x3c || state === DCS_ENTRY ? DCS_PARAM : DCS_IGNORE;
    case DCS_IGNORE:
    case DCS_PASSTHROUGH:
      return state;
    default: // SOS_PM_APC
      return wide ? GROUND : SOS_PM_APC;
  }
}

const inCsi = (state: number) => state === CSI_ENTRY || state === CSI_PARAM || state === CSI_INTERMEDIATE;

/** The size of the screen the output goes to, for the counts that are cut to it. */
export interface ScreenSize {
  rows: number;
  cols: number;
}

const LARGEST = 0x7fffffff;

/** The count of a scroll, line insert or delete, tab move or repeat (CSI S T L M I Z b) that has the same effect
 * on a screen of this size: the widget carries each of those out one step at a time, so that a count near 2^31
 * would hold the window for minutes (and a repeat that large fails). Scrolls and line counts stop at the
 * screen's height and tab moves at its width; a repeat past a screenful (the screen two rows over, in columns)
 * keeps its remainder by a multiple of the characters that fit on a row, one or two columns wide. */
export function effectiveCount(final: number, count: number, size: ScreenSize): number {
  const rows = Math.max(1, size.rows);
  const cols = Math.max(1, size.cols);
  switch (final) {
    case 0x53: // S
    case 0x54: // T
    case 0x4c: // L
    case 0x4d: // M
      return Math.min(count, rows);
    case 0x49: // I
    case 0x5a: // Z
      return Math.min(count, cols);
    case 0x62: {
      // b
      const enough = (rows + 2) * cols;
      if (count <= enough) return count;
      const half = Math.max(1, Math.floor(cols / 2));
      const gcd = (a: number, b: number): number => (b === 0 ? a : gcd(b, a % b));
      const period = (cols / gcd(cols, half)) * half;
      return enough + ((count - enough) % period);
    }
    default:
      return count;
  }
}

/** Where the parameters of the CSI at text[from] begin: after its "[" (an ESC may have controls before it) or
 * after U+009B. */
function paramsStart(text: string, from: number): number {
  if (text.charCodeAt(from) !== ESC) return from + 1;
  let k = from + 1;
  while (k < text.length && text.charCodeAt(k) !== 0x5b) k++;
  return k + 1;
}

/** A CSI's text (from its introducer, up to its final if it has one) cut down to what the widget reads of it,
 * so that what is held of an unfinished one stays small: the controls inside it (which the widget carries out
 * where they stand, and so as well before the sequence), and the sequence with each number at most 2^31 - 1
 * without leading zeros, DEL taken out, and the parameters and sub-parameters past what the widget keeps (32
 * each) dropped. `first`, when given, replaces the first parameter. */
export function compactCsi(raw: string, first?: number): { controls: string; sequence: string } {
  let controls = '';
  let sequence = raw.charCodeAt(0) === ESC ? '\x1b[' : '\x9b';
  let k = paramsStart(raw, 0);
  controls = raw.slice(1, raw.charCodeAt(0) === ESC ? k - 1 : 1).replace(/\x7f/g, '');
  let groups = 0;
  let subs = 0;
  let digits = '';
  let keep = true; // the number being read is kept
  let collected = 0;
  let firstDone = first === undefined;
  const endNumber = () => {
    if (!firstDone) {
      sequence += String(first);
      firstDone = true;
    } else if (keep && digits !== '') {
      sequence += String(Math.min(Number(digits.length > 12 ? LARGEST : digits), LARGEST));
    }
    digits = '';
  };
  for (; k < raw.length; k++) {
    const c = raw.charCodeAt(k);
    if (c < 0x20) controls += raw[k];
    else if (c === 0x7f) continue;
    else if (c >= 0x30 && c <= 0x39) {
      if (keep) digits = digits === '0' ? raw[k]! : digits.length > 12 ? digits : digits + raw[k];
    } else if (c === 0x3b) {
      endNumber();
      keep = ++groups < 40;
      if (keep) sequence += ';';
    } else if (c === 0x3a) {
      endNumber();
      keep = groups < 40 && ++subs < 40;
      if (keep) sequence += ':';
    } else {
      endNumber();
      // Prefixes, intermediates and the final; no more than a few ever name a function.
      if (c >= 0x40 || ++collected <= 8) sequence += raw[k];
    }
  }
  endNumber();
  return { controls, sequence };
}

/** Whether the widget's parser, going from `state` on `c`, forgets the character printed last (so that nothing
 * after it can join onto it or repeat it): it does so where it carries out a control, dispatches an escape or a
 * CSI or ends an OSC or DCS string, and not where it only enters, reads, drops or ignores (a C1 ST outside an OSC
 * or DCS, an SOS, PM or APC string, DEL, a character that breaks a sequence off). */
function forgetsPrinted(state: number, c: number): boolean {
  if (c === 0x18 || c === 0x1a) return true;
  if (c === ESC) return state === OSC || state === DCS_PASSTHROUGH;
  if (c >= 0x80 && c < 0xa0) {
    if (c === 0x9c) return state === OSC || state === DCS_PASSTHROUGH;
    return c !== 0x90 && c !== 0x98 && c !== 0x9b && c !== 0x9d && c !== 0x9e && c !== 0x9f;
  }
  if (c >= 0xa0 || c === 0x7f) return false;
  if (c < 0x20) {
    if (state === OSC) return c === BEL;
    return state === GROUND || state === ESCAPE || state === ESCAPE_INTERMEDIATE || inCsi(state) || state === CSI_IGNORE;
  }
  switch (state) {
    case ESCAPE:
      return c >= 0x30 && c !== 0x50 && c !== 0x58 && c !== 0x5b && c !== 0x5d && c !== 0x5e && c !== 0x5f;
    case ESCAPE_INTERMEDIATE:
      return c >= 0x30;
    case CSI_ENTRY:
    case CSI_PARAM:
    case CSI_INTERMEDIATE:
      return c >= 0x40;
    default:
      return false;
  }
}

/** Whether what follows text[at] in the widget may join onto the character printed before it or repeat it: a
 * character from U+00A0 up (a combining or other zero-width one) or a CSI b comes before anything that makes the
 * widget forget that character (see forgetsPrinted). The end of the text may be followed by either. */
function continuesAt(text: string, at: number): boolean {
  let state = GROUND;
  for (let k = at; k < text.length; k++) {
    const c = text.charCodeAt(k);
    if (state === GROUND && (c >= 0xa0 || (c >= 0x20 && c < 0x7f))) return c >= 0xa0;
    if (inCsi(state) && c === 0x62) return true;
    if (forgetsPrinted(state, c)) return false;
    state = nextState(state, c);
  }
  return true;
}

export class TerminalHighlighter {
  enabled: boolean;
  private readonly decoder = new TextDecoder('utf-8');
  private state = GROUND;
  /** An unfinished escape or CSI held back from the last chunk (cut down), to be read again before the next. */
  private held = '';
  private plainFg = true;
  private reverse = false;
  private alternate = false;
  private readonly found = new Matches();
  /** The decoder holds no part of a character and has started. */
  private decoderIdle = false;

  /** `size` is the screen's, for the counts cut to it; without it no count is cut. */
  constructor(
    enabled: boolean,
    private readonly size?: () => ScreenSize,
  ) {
    this.enabled = enabled;
  }

  /** One chunk of output bytes in, the text to write to the widget out. */
  process(chunk: Uint8Array | string): string {
    const decoded = typeof chunk === 'string' ? chunk : this.decode(chunk);
    const text = this.held === '' ? decoded : this.held + decoded;
    this.held = '';
    // Every character is kept in order and only colour pairs are added (and the counts above cut), so the walk
    // below only notes where the plain text runs to colour are; the matches found in them are painted into the
    // text at the end.
    const found = this.found;
    found.count = 0;
    found.texts.length = 0;
    const n = text.length;
    // The start of the current text run, and of the escape or CSI being read.
    let start = 0;
    let introducer = 0;
    let i = 0;
    while (i < n) {
      if (this.state === GROUND) {
        let c = 0;
        while (i < n && (c = text.charCodeAt(i)) !== ESC && (c < 0x80 || c >= 0xa0)) i++;
        if (i >= n) break;
        const next = nextState(GROUND, c);
        if (next !== GROUND) {
          this.colour(text, start, i);
          this.state = next;
          introducer = i;
        }
        i++;
        continue;
      }
      const c = text.charCodeAt(i);
      const was = this.state;
      const next = nextState(was, c);
      if (next === GROUND) {
        if (inCsi(was) && c >= 0x40 && c <= 0x7e) this.dispatch(text, introducer, i);
        start = i + 1;
      } else if (c === ESC || c === 0x9b) {
        introducer = i; // (an ESC [ starts at its ESC)
      }
      this.state = next;
      i++;
    }
    // The rest: a text run is coloured; an unfinished escape or CSI is held back for the next chunk (but for the
    // controls inside it), so that its count can still be cut; any other unfinished sequence goes out as it is.
    if (this.state === GROUND) {
      this.colour(text, start, n);
    } else if (this.state === ESCAPE || inCsi(this.state)) {
      const { controls, sequence } =
        this.state === ESCAPE ? { controls: text.slice(introducer + 1).replace(/\x7f/g, ''), sequence: '\x1b' } : compactCsi(text.slice(introducer));
      found.replace(introducer, n, controls);
      this.held = sequence;
      this.state = GROUND;
    }
    return paint(text, found);
  }

  /** The chunk's characters. The streaming UTF-8 decoder is slow in the web engine, so a chunk of ASCII bytes
   * is read without it whenever the decoder holds no part of a character: that is so after a chunk that ended
   * in an ASCII byte (which completes or ends any sequence before it), and not yet before the first chunk (the
   * decoder drops a byte-order mark only at the very start). */
  private decode(chunk: Uint8Array): string {
    if (chunk.length === 0) return '';
    const text = this.decoderIdle && isAscii(chunk) ? asciiDecoder.decode(chunk) : this.decoder.decode(chunk, { stream: true });
    this.decoderIdle = chunk[chunk.length - 1]! < 0x80;
    return text;
  }

  private colour(text: string, from: number, to: number): void {
    if (from >= to || !this.enabled || this.alternate || !this.plainFg || this.reverse) return;
    const found = this.found;
    const first = found.count;
    scanKeywords(text, from, to, found);
    // A match the next character could join onto or repeat stays plain: the colour's end would stop that.
    let kept = first;
    for (let k = first; k < found.count; k++) {
      const at = 3 * k;
      if (continuesAt(text, found.at[at + 1]!)) continue;
      found.at.copyWithin(3 * kept++, at, at + 3);
    }
    found.count = kept;
  }

  /** A CSI text[from, final]: its effect on the colouring, and a count cut where that is needed. */
  private dispatch(text: string, from: number, final: number): void {
    const f = text.charCodeAt(final);
    let params = text.slice(paramsStart(text, from), final);
    if (/[\x00-\x1f\x7f]/.test(params)) params = params.replace(/[\x00-\x1f\x7f]/g, '');
    if (this.size && f !== 0x6d && 'STLMIZb'.includes(text[final]!) && /^[0-9;:]*$/.test(params)) {
      const digits = /^[0-9]*/.exec(params)![0];
      const count = digits === '' ? 0 : Math.min(Number(digits.length > 12 ? LARGEST : digits), LARGEST);
      const cut = count > 1 ? effectiveCount(f, count, this.size()) : count;
      if (cut !== count) {
        const { controls, sequence } = compactCsi(text.slice(from, final + 1), cut);
        this.found.replace(from, final + 1, controls + sequence);
      }
    }
    this.interpret(text[final]!, params);
  }

  private interpret(final: string, params: string): void {
    if (final === 'm') {
      const codes = params === '' ? [0] : params.split(/[;:]/).map((p) => (p === '' ? 0 : Number(p)));
      for (let k = 0; k < codes.length; k++) {
        const code = codes[k]!;
        if (code === 0) {
          this.plainFg = true;
          this.reverse = false;
        } else if (code === 39) {
          this.plainFg = true;
        } else if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97)) {
          this.plainFg = false;
        } else if (code === 38 || code === 48 || code === 58) {
          if (code === 38) this.plainFg = false;
          const kind = codes[k + 1];
          if (kind === 5) k += 2;
          else if (kind === 2) k += 4;
        } else if (code === 7) {
          this.reverse = true;
        } else if (code === 27) {
          this.reverse = false;
        }
      }
      return;
    }
    if ((final === 'h' || final === 'l') && params.startsWith('?')) {
      const modes = params.slice(1).split(';');
      if (modes.some((mode) => mode === '1049' || mode === '1047' || mode === '47')) this.alternate = final === 'h';
    }
  }
}
