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

/** The coloured matches found so far in a text: start, end and colour code of each, in order. */
class Matches {
  at = new Int32Array(3 * 64);
  count = 0;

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
  return paintAscii(text, found) ?? paintAny(text, found);
}

function paintAny(text: string, found: Matches): string {
  let out = '';
  let copied = 0;
  for (let k = 0; k < 3 * found.count; k += 3) {
    const start = found.at[k]!, end = found.at[k + 1]!;
    out += text.slice(copied, start) + OPEN[found.at[k + 2]!]! + text.slice(start, end) + CLOSE;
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

type State = 'text' | 'esc' | 'csi' | 'string' | 'stringEsc';

const ESC = 0x1b;
const BEL = 0x07;

export class TerminalHighlighter {
  enabled: boolean;
  private readonly decoder = new TextDecoder('utf-8');
  private state: State = 'text';
  private params = '';
  private plainFg = true;
  private reverse = false;
  private alternate = false;
  private readonly found = new Matches();
  /** The decoder holds no part of a character and has started. */
  private decoderIdle = false;

  constructor(enabled: boolean) {
    this.enabled = enabled;
  }

  /** One chunk of output bytes in, the text to write to the widget out. */
  process(chunk: Uint8Array | string): string {
    const text = typeof chunk === 'string' ? chunk : this.decode(chunk);
    // Every character is kept in order and only colour pairs are added, so the walk below only notes where the
    // plain text runs to colour are; the matches found in them are painted into the text at the end.
    const found = this.found;
    found.count = 0;
    const n = text.length;
    // The start of the current text run, and of the control sequence's parameters in this text.
    let start = 0;
    let paramsFrom = 0;
    let i = 0;
    while (i < n) {
      if (this.state === 'text') {
        const esc = text.indexOf('\x1b', i);
        if (esc < 0) break;
        this.colour(text, start, esc);
        i = esc + 1;
        this.state = 'esc';
        continue;
      }
      const c = text.charCodeAt(i);
      switch (this.state) {
        case 'esc':
          if (c === 0x5b) {
            this.state = 'csi';
            this.params = '';
            paramsFrom = i + 1;
          } else if (c === 0x5d || c === 0x50 || c === 0x58 || c === 0x5e || c === 0x5f) {
            this.state = 'string';
          } else {
            this.state = 'text';
            start = i + 1;
          }
          break;
        case 'csi':
          if (c >= 0x40 && c <= 0x7e) {
            this.interpret(text[i]!, this.params + text.slice(paramsFrom, i));
            this.params = '';
            this.state = 'text';
            start = i + 1;
          }
          break;
        case 'string':
          if (c === BEL) {
            this.state = 'text';
            start = i + 1;
          } else if (c === ESC) {
            this.state = 'stringEsc';
          }
          break;
        case 'stringEsc':
          if (c === 0x5c) {
            this.state = 'text';
            start = i + 1;
          } else {
            this.state = 'string';
          }
          break;
        default:
          break;
      }
      i++;
    }
    // The rest: a text run is coloured; an unfinished sequence goes out as it is and carries over.
    if (this.state === 'text') this.colour(text, start, n);
    else if (this.state === 'csi') this.params += text.slice(paramsFrom, n);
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
    scanKeywords(text, from, to, this.found);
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
