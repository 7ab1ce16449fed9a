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

/** One plain text run with its keywords coloured. */
export function colourKeywords(run: string): string {
  KEYWORD_PATTERN.lastIndex = 0;
  return run.replace(
    KEYWORD_PATTERN,
    (match: string, url?: string, ip?: string, pct?: string, bad?: string, warn?: string, good?: string, offset?: number) => {
      if (url !== undefined) return paint(URL_CODE, match);
      if (ip !== undefined) return paint(IP_CODE, match);
      if (pct !== undefined) {
        const value = Number.parseFloat(match.slice(0, -1).replace(',', '.'));
        if (value >= 90) return paint(BAD_CODE, match);
        if (value >= 75) return paint(WARN_CODE, match);
        return match;
      }
      if (bad !== undefined) return paint(BAD_CODE, match);
      if (warn !== undefined) return paint(WARN_CODE, match);
      if (good !== undefined) {
        // A label such as "Active:" stays as it is.
        if (run.charCodeAt((offset ?? 0) + match.length) === 0x3a) return match;
        return paint(GOOD_CODE, match);
      }
      return match;
    },
  );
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
