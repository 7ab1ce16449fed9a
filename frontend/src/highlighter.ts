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

const paint = (code: number, text: string) => `\x1b[${code}m${text}\x1b[39m`;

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

/** The words by a hash of their letters: the word, and its colour or PHRASE for a phrase's first word. */
const PHRASE = -1;
const BY_HASH = new Map<number, Array<[string, number]>>();
const hashOf = (run: string, from: number, to: number): number => {
  let h = 0;
  for (let k = from; k < to; k++) h = (Math.imul(h, 31) + (run.charCodeAt(k) | 0x20)) | 0;
  return h;
};
for (const [word, code] of [...WORD_CODES, ...[...PHRASE_HEADS].map((head) => [head, PHRASE] as const)]) {
  const h = hashOf(word, 0, word.length);
  const list = BY_HASH.get(h) ?? [];
  list.push([word, code]);
  BY_HASH.set(h, list);
}

/** The colour of the word run[from, to) in any case, PHRASE for a phrase's first word, 0 for none. */
function wordAt(run: string, from: number, to: number): number {
  const list = BY_HASH.get(hashOf(run, from, to));
  if (list === undefined) return 0;
  for (let e = 0; e < list.length; e++) {
    const word = list[e]![0], code = list[e]![1];
    if (word.length !== to - from) continue;
    let k = 0;
    while (k < word.length && (run.charCodeAt(from + k) | 0x20) === word.charCodeAt(k)) k++;
    if (k === word.length) return code;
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

/** The length of the URL pattern's match at a word start, 0 for none: "http" or "https" in any case, "://" and
 * at least one character other than white space, quotes, "<" and ">". */
function urlAt(run: string, at: number): number {
  if ((run.charCodeAt(at + 1) | 0x20) !== 0x74 || (run.charCodeAt(at + 2) | 0x20) !== 0x74 || (run.charCodeAt(at + 3) | 0x20) !== 0x70) return 0;
  let p = at + 4;
  if ((run.charCodeAt(p) | 0x20) === 0x73) p++;
  if (run.charCodeAt(p) !== 0x3a || run.charCodeAt(p + 1) !== 0x2f || run.charCodeAt(p + 2) !== 0x2f) return 0;
  p += 3;
  const start = p;
  for (; p < run.length; p++) {
    const c = run.charCodeAt(p);
    if (c === 0x27 || c === 0x22 || c === 0x3c || c === 0x3e || isSpace(c)) break;
  }
  return p > start ? p - at : 0;
}

/** A digit run's length from `at`. */
function digits(run: string, at: number): number {
  let k = at;
  while (k < run.length && isDigit(run.charCodeAt(k))) k++;
  return k - at;
}

/** An octet of the address pattern: 0 to 255 in one or two digits, or 100 to 255 in three. */
function octet(run: string, at: number, length: number): boolean {
  if (length === 1 || length === 2) return true;
  if (length !== 3) return false;
  const a = run.charCodeAt(at) - 0x30;
  const v = a * 100 + (run.charCodeAt(at + 1) - 0x30) * 10 + (run.charCodeAt(at + 2) - 0x30);
  return a === 1 || (a === 2 && v <= 255);
}

const boundaryAt = (run: string, at: number) => at >= run.length || !isWord(run.charCodeAt(at));

/** The length of the address pattern's match at a word start, 0 for none. */
function addressAt(run: string, at: number): number {
  let p = at;
  for (let k = 0; k < 4; k++) {
    if (k > 0) {
      if (run.charCodeAt(p) !== 0x2e) return 0;
      p++;
    }
    const d = digits(run, p);
    if (!octet(run, p, d)) return 0;
    p += d;
  }
  const port = (from: number): number => {
    if (run.charCodeAt(from) !== 0x3a) return 0;
    const d = digits(run, from + 1);
    return d >= 1 && d <= 5 && boundaryAt(run, from + 1 + d) ? from + 1 + d : 0;
  };
  if (run.charCodeAt(p) === 0x2f) {
    const d = digits(run, p + 1);
    if (d >= 1 && d <= 2) {
      const q = p + 1 + d;
      const withPort = port(q);
      if (withPort > 0) return withPort - at;
      if (boundaryAt(run, q)) return q - at;
    }
  }
  const withPort = port(p);
  if (withPort > 0) return withPort - at;
  return boundaryAt(run, p) ? p - at : 0;
}

/** The length of the percentage pattern's match at a word start, 0 for none. */
function percentAt(run: string, at: number): number {
  const d = digits(run, at);
  if (d > 3) return 0;
  let p = at + d;
  const c = run.charCodeAt(p);
  if (c === 0x2e || c === 0x2c) {
    const f = digits(run, p + 1);
    if (f > 0 && run.charCodeAt(p + 1 + f) === 0x25) return p + 2 + f - at;
  }
  return c === 0x25 ? p + 1 - at : 0;
}

/** One plain text run with its keywords coloured. */
export function colourKeywords(run: string): string {
  const n = run.length;
  let out = '';
  let copied = 0;
  let i = 0;
  while (i < n) {
    const c = run.charCodeAt(i);
    if (!isWord(c)) {
      i++;
      continue;
    }
    // A word begins at i (what came before it is not a word character).
    let end = i + 1;
    while (end < n && isWord(run.charCodeAt(end))) end++;
    let length = 0;
    let code = 0;
    if (isDigit(c)) {
      length = addressAt(run, i);
      if (length > 0) {
        code = IP_CODE;
      } else {
        length = percentAt(run, i);
        if (length > 0) {
          const value = Number.parseFloat(run.slice(i, i + length - 1).replace(',', '.'));
          code = value >= 90 ? BAD_CODE : value >= 75 ? WARN_CODE : 0;
        }
      }
    } else {
      const letter = c | 0x20;
      if (letter === 0x68) {
        length = urlAt(run, i);
        if (length > 0) code = URL_CODE;
      }
      if (length === 0 && end - i < 32 && letter < 128 && ((LENGTHS[letter]! >>> (end - i)) & 1) === 1) {
        const found = wordAt(run, i, end);
        if (found === PHRASE) {
          length = matchAt(PHRASE_AT, run, i);
          if (length > 0) code = BAD_CODE;
        } else if (found !== 0) {
          code = found;
          length = end - i;
          // A label such as "Active:" stays as it is.
          if (code === GOOD_CODE && run.charCodeAt(end) === 0x3a) code = 0;
        }
      }
    }
    if (length === 0) {
      i = end;
      continue;
    }
    if (code !== 0) {
      out += run.slice(copied, i) + paint(code, run.slice(i, i + length));
      copied = i + length;
    }
    i += length;
  }
  return copied === 0 ? run : out + run.slice(copied);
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

  constructor(enabled: boolean) {
    this.enabled = enabled;
  }

  /** One chunk of output bytes in, the text to write to the widget out. */
  process(chunk: Uint8Array | string): string {
    const text = typeof chunk === 'string' ? chunk : this.decoder.decode(chunk, { stream: true });
    const n = text.length;
    let out = '';
    let start = 0;
    let i = 0;
    while (i < n) {
      if (this.state === 'text') {
        const esc = text.indexOf('\x1b', i);
        if (esc < 0) break;
        out += this.colour(text.slice(start, esc));
        start = esc;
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
          } else if (c === 0x5d || c === 0x50 || c === 0x58 || c === 0x5e || c === 0x5f) {
            this.state = 'string';
          } else {
            this.state = 'text';
            out += text.slice(start, i + 1);
            start = i + 1;
          }
          break;
        case 'csi':
          if (c >= 0x40 && c <= 0x7e) {
            this.interpret(text[i]!, this.params);
            this.state = 'text';
            out += text.slice(start, i + 1);
            start = i + 1;
          } else {
            this.params += text[i];
          }
          break;
        case 'string':
          if (c === BEL) {
            this.state = 'text';
            out += text.slice(start, i + 1);
            start = i + 1;
          } else if (c === ESC) {
            this.state = 'stringEsc';
          }
          break;
        case 'stringEsc':
          if (c === 0x5c) {
            this.state = 'text';
            out += text.slice(start, i + 1);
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
    const rest = text.slice(start);
    out += this.state === 'text' ? this.colour(rest) : rest;
    return out;
  }

  private colour(run: string): string {
    if (run === '' || !this.enabled || this.alternate || !this.plainFg || this.reverse) return run;
    return colourKeywords(run);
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
