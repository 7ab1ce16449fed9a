// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandMarker } from '../src/commandMarks';
import { findCount, MATCH_COLOURS, TerminalFindBar } from '../src/findBar';
import { colourKeywords, HIGHLIGHT_KEY, highlightPreference, KEYWORD_PATTERN, nextState, TerminalHighlighter } from '../src/highlighter';
import { FakeWidget } from './terminalFakes';

const enc = new TextEncoder();
const R = (code: number, text: string) => `\x1b[${code}m${text}\x1b[39m`;

describe('keyword highlighter', () => {
  const cases: Array<[string, string, string]> = [
    ['a failure word', 'Connection refused', `Connection ${R(91, 'refused')}`],
    ['capitals', 'ERROR: disk', `${R(91, 'ERROR')}: disk`],
    ['a label stays, words after it are good', 'Active: active (running)', `Active: ${R(92, 'active')} (${R(92, 'running')})`],
    ['high, medium and low percentages', '91% 80,5% 50%', `${R(91, '91%')} ${R(93, '80,5%')} 50%`],
    ['an address with a port', 'to 192.168.1.10:8080 now', `to ${R(96, '192.168.1.10:8080')} now`],
    ['a network', 'net 10.0.0.0/24', `net ${R(96, '10.0.0.0/24')}`],
    ['not an address', '999.1.1.1', '999.1.1.1'],
    ['a URL before the words in it', 'see https://x.test/error ok', `see ${R(94, 'https://x.test/error')} ${R(92, 'ok')}`],
    ['warnings', 'WARNING: deprecated', `${R(93, 'WARNING')}: ${R(93, 'deprecated')}`],
    ['timed out, whole words only', 'timed out errorless', `${R(91, 'timed out')} errorless`],
    ['a Portuguese word', 'acesso negado', `acesso ${R(91, 'negado')}`],
    ['program colour', '\x1b[31mfailed\x1b[0m failed', `\x1b[31mfailed\x1b[0m ${R(91, 'failed')}`],
    ['program colour ended by 39', '\x1b[1;31mfailed\x1b[39m failed', `\x1b[1;31mfailed\x1b[39m ${R(91, 'failed')}`],
    ['256 colours', '\x1b[38;5;1mfailed\x1b[m ok', `\x1b[38;5;1mfailed\x1b[m ${R(92, 'ok')}`],
    ['a background leaves it plain', '\x1b[48;2;1;2;3mfailed', `\x1b[48;2;1;2;3m${R(91, 'failed')}`],
    ['reverse video', '\x1b[7mfailed\x1b[27m failed', `\x1b[7mfailed\x1b[27m ${R(91, 'failed')}`],
    ['alternate screen 1049', '\x1b[?1049hfailed\x1b[?1049l failed', `\x1b[?1049hfailed\x1b[?1049l ${R(91, 'failed')}`],
    ['alternate screen 1047', '\x1b[?25;1047hfailed', '\x1b[?25;1047hfailed'],
    ['alternate screen 47', '\x1b[?47hfailed\x1b[?47l ok', `\x1b[?47hfailed\x1b[?47l ${R(92, 'ok')}`],
    ['OSC ended by BEL', '\x1b]0;error title\x07error', `\x1b]0;error title\x07${R(91, 'error')}`],
    ['OSC ended by ESC \\', '\x1b]0;error\x1b\\ok', `\x1b]0;error\x1b\\${R(92, 'ok')}`],
  ];

  // Each ends a line: a keyword at the very end of a chunk stays plain (the next chunk may join onto it).
  it.each(cases)('%s', (_name, input, expected) => {
    expect(new TerminalHighlighter(true).process(enc.encode(`${input}\r\n`))).toBe(`${expected}\r\n`);
  });

  it('colours nothing while off, yet keeps its state for when it is switched on', () => {
    const h = new TerminalHighlighter(false);
    expect(h.process('error \x1b[31m')).toBe('error \x1b[31m');
    h.enabled = true;
    expect(h.process('error')).toBe('error');
    expect(h.process('\x1b[0merror ')).toBe(`\x1b[0m${R(91, 'error')} `);
  });

  it('carries sequences, characters and keywords across chunks', () => {
    const h = new TerminalHighlighter(true);
    // A CSI split in two waits for its end (but for the controls inside it), and still counts as the sequence.
    expect(h.process('\x1b[3')).toBe('');
    expect(h.process('\r1mfailed\x1b[0m ')).toBe('\x1b[3\r1mfailed\x1b[0m ');
    // A keyword split in two is not coloured.
    expect(h.process('fai')).toBe('fai');
    expect(h.process('led')).toBe('led');
    // A UTF-8 character split in two comes out whole.
    const bytes = enc.encode('❯ ok\r\n');
    expect(h.process(bytes.subarray(0, 2))).toBe('');
    expect(h.process(bytes.subarray(2))).toBe(`❯ ${R(92, 'ok')}\r\n`);
    // An OSC split in two passes unchanged.
    expect(h.process('\x1b]0;err')).toBe('\x1b]0;err');
    expect(h.process('or\x07error ')).toBe(`or\x07${R(91, 'error')} `);
    // A keyword that ends a chunk stays plain, as the next chunk may start with a mark that joins onto it.
    expect(h.process('error')).toBe('error');
    expect(h.process('\u0301')).toBe('\u0301');
  });

  it('keeps every input character in order', () => {
    const h = new TerminalHighlighter(true);
    const text = 'ERROR connection refused from 10.0.0.1:22 load 91% ok \x1b[1mwarn\x1b[0m https://a.b/c done\r\n'.repeat(20);
    let out = '';
    for (let at = 0; at < text.length; at += 7) out += h.process(enc.encode(text.slice(at, at + 7)));
    const added = /\x1b\[(?:9[1-6]|39)m/g;
    // The highlighter only adds its own colour pairs; without them the text is the input.
    expect(out.replace(added, '')).toBe(text.replace(added, ''));
    expect(out.length).toBeGreaterThan(text.length);
  });

  // The colouring of a run as the pattern alone gives it: one replace over the run.
  // With `after`, what follows the run: a match that something later could join onto or repeat stays plain.
  const byPattern = (run: string, after?: string): string => {
    KEYWORD_PATTERN.lastIndex = 0;
    return run.replace(KEYWORD_PATTERN, (match: string, ...groups: unknown[]) => {
      const [url, ip, pct, bad, warn, good, offset] = groups as [string?, string?, string?, string?, string?, string?, number?];
      const end = (offset ?? 0) + match.length;
      if (after !== undefined && mayJoin(run.slice(end) + after)) return match;
      if (url !== undefined) return R(94, match);
      if (ip !== undefined) return R(96, match);
      if (pct !== undefined) {
        const value = Number.parseFloat(match.slice(0, -1).replace(',', '.'));
        return value >= 90 ? R(91, match) : value >= 75 ? R(93, match) : match;
      }
      if (bad !== undefined) return R(91, match);
      if (warn !== undefined) return R(93, match);
      if (good !== undefined) return run.charCodeAt((offset ?? 0) + match.length) === 0x3a ? match : R(92, match);
      return match;
    });
  };

  // Whether the widget may still join a character onto the one printed before `text`, or repeat it: walking the
  // parser's states, a character beyond ASCII or a CSI b comes first, or the end of the text, before the widget
  // forgets that character: at a printable ASCII character, a control it carries out (a C0 control outside the
  // strings, CAN, SUB, a C1 control that opens nothing and is no ST), an escape or CSI it dispatches, or an OSC or
  // DCS string it ends.
  const [GROUND, ESCAPE, ESCAPE_INTERMEDIATE, CSI_ENTRY, , CSI_INTERMEDIATE, CSI_IGNORE, OSC] = [0, 1, 2, 3, 4, 5, 6, 7];
  const DCS_PASSTHROUGH = 12;
  const mayJoin = (text: string): boolean => {
    let state = GROUND;
    for (const ch of text) {
      const c = ch.charCodeAt(0);
      const next = nextState(state, c);
      const inCsi = state >= CSI_ENTRY && state <= CSI_INTERMEDIATE;
      if (state === GROUND && next === GROUND && c >= 0x20 && c !== 0x7f && (c < 0x80 || c >= 0xa0)) return c >= 0xa0;
      if (inCsi && ch === 'b') return true;
      const c0 = c < 0x20 && c !== 0x1b;
      const executed =
        c === 0x18 || c === 0x1a || (c0 && (state <= ESCAPE_INTERMEDIATE || inCsi || state === CSI_IGNORE)) ||
        (c >= 0x80 && c < 0xa0 && ![0x90, 0x98, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f].includes(c));
      const dispatched = (state === ESCAPE || state === ESCAPE_INTERMEDIATE || inCsi) && next === GROUND && c >= 0x20 && c < 0x7f;
      const ended = (state === OSC || state === DCS_PASSTHROUGH) && next !== state;
      if (executed || dispatched || ended) return false;
      state = next;
    }
    return true;
  };

  it('finds exactly the matches of the pattern, in any text', () => {
    // Every spelling of the word lists, written out by hand, with near misses, addresses, percentages and URLs.
    const words = [
      'error', 'errors', 'fail', 'failed', 'failure', 'failures', 'fails', 'fatal', 'critical', 'panic', 'exception',
      'denied', 'refused', 'unreachable', 'timeout', 'timedout', 'time out', 'timed out', 'abort', 'aborted',
      'segfault', 'killed', 'invalid', 'corrupt', 'corrupted', 'offline', 'no such file or directory', 'not found',
      'erro', 'erros', 'falha', 'falhas', 'falhou', 'negado', 'negada', 'recusado', 'recusada',
      'warn', 'warning', 'warnings', 'deprecated', 'retry', 'retrying', 'degraded', 'aviso', 'avisos',
      'ok', 'success', 'successful', 'successfully', 'succeeded', 'passed', 'done', 'enabled', 'running', 'online',
      'connected', 'established', 'listen', 'listening', 'started', 'healthy', 'active', 'sucesso',
      'errorless', 'failing', 'okay', 'time outage', 'timed', 'no such file', 'not', 'no', 'time', 'Active:', 'ok:',
      'successfullyy', 'unsuccessful', 'ERROR', 'Refused', 'WaRnInG', 'DONE',
      '10.0.0.1', '192.168.1.10:8080', '10.0.0.0/24', '10.0.0.1/24:22', '999.1.1.1', '1.2.3.256', '01.2.3.4', '001.2.3.4',
      '1.2.3.4/240', '1.2.3.4:123456', '255.255.255.255', '1.2.3', '1.2.3.4.5',
      '91%', '80,5%', '50%', '75%', '74.9%', '90%', '100%', '1000%', '5.%', '99.99%', '%',
      'https://x.test/error', 'http://a', 'HTTP://X.Y', 'http://', 'hhttp://x', 'https:/x', 'healthy',
    ];
    const gaps = [' ', '  ', '.', ':', '-', '_', '/', '\t', "'", '"', '<', '>', 'é', '❯', '(', ')', ',', '%', '', '1', 'x'];
    let seed = 20;
    const next = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const pick = <T>(list: readonly T[]): T => list[next(list.length)]!;
    for (let k = 0; k < 3000; k++) {
      let text = '';
      const parts = 1 + next(8);
      for (let p = 0; p < parts; p++) text += pick(gaps) + pick(words) + pick(gaps);
      expect(colourKeywords(text), JSON.stringify(text)).toBe(byPattern(text));
    }
  });

  // The whole algorithm, written plainly over decoded text: the states, the colour and screen rules, and each
  // plain run coloured by the pattern.
  class PlainHighlighter {
    private state = 0;
    private held = '';
    private plainFg = true;
    private reverse = false;
    private alternate = false;

    process(chunk: string): string {
      const text = this.held + chunk;
      this.held = '';
      let out = '';
      let run = '';
      let sequence = ''; // an escape or CSI being read, as it came
      // What follows the run, for the matches at its end.
      let rest = '';
      const flush = () => {
        out += run === '' || this.alternate || !this.plainFg || this.reverse ? run : byPattern(run, rest);
        run = '';
      };
      const chars = text.split('');
      for (let i = 0; i < chars.length; i++) {
        const ch = chars[i]!;
        rest = text.slice(i);
        const c = ch.charCodeAt(0);
        const was = this.state;
        this.state = nextState(was, c);
        if (was === 0 && this.state === 0) {
          run += ch;
          continue;
        }
        flush();
        if (c === 0x1b || c === 0x9b) {
          out += sequence;
          sequence = '';
        }
        if (this.state === 1 || (this.state >= 3 && this.state <= 5)) {
          sequence += ch;
          continue;
        }
        if (was >= 3 && was <= 5 && this.state === 0 && c >= 0x40 && c <= 0x7e) {
          const params = sequence.replace(/^(\x1b[^[]*\[|\x9b)/, '').replace(/[\x00-\x1f\x7f]/g, '');
          this.interpret(ch, params);
        }
        out += sequence + ch;
        sequence = '';
      }
      rest = sequence;
      if (this.state === 0) flush();
      // An unfinished escape or CSI waits for the next chunk; the controls inside it go out now.
      if (sequence !== '') {
        out += sequence.replace(/[^\x00-\x1a\x1c-\x1f]/g, '').replace(/^\x1b/, '');
        this.held = sequence.replace(/[\x00-\x1a\x1c-\x1f\x7f]/g, '');
        this.state = 0;
      }
      return out;
    }

    private interpret(final: string, params: string): void {
      if (final === 'm') {
        const codes = params === '' ? [0] : params.split(/[;:]/).map(Number);
        for (let k = 0; k < codes.length; k++) {
          const code = codes[k]!;
          if (code === 0) [this.plainFg, this.reverse] = [true, false];
          else if (code === 39) this.plainFg = true;
          else if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97) || code === 38) this.plainFg = false;
          else if (code === 7 || code === 27) this.reverse = code === 7;
          if (code === 38 || code === 48 || code === 58) k += codes[k + 1] === 5 ? 2 : codes[k + 1] === 2 ? 4 : 0;
        }
      } else if ((final === 'h' || final === 'l') && params.startsWith('?')) {
        if (params.slice(1).split(';').some((m) => ['1049', '1047', '47'].includes(m))) this.alternate = final === 'h';
      }
    }
  }

  it('gives what the plain algorithm gives over streamed bytes: sequences, characters and invalid bytes at any chunk border', () => {
    // Text with keywords, the program's colours, screens and strings, characters of two to four bytes, a
    // byte-order mark, and bytes that are no UTF-8 (lone, cut short or out of place).
    const pieces: Array<string | number[]> = [
      'ERROR connection refused from 10.0.0.1:22 ', 'load 91% ok ', 'WARNING retry ', 'https://ex.test/x ', 'done ',
      'Active: active ', 'no such file or directory ', 'timed out ', 'plain words ', '\r\n', '80,5% ', 'x',
      '\x1b[31m', '\x1b[0m', '\x1b[m', '\x1b[39m', '\x1b[1;32m', '\x1b[7m', '\x1b[27m', '\x1b[38;5;1m', '\x1b[48;2;1;2;3m',
      '\x1b[?1049h', '\x1b[?1049l', '\x1b[?25;47h', '\x1b[?47l', '\x1b]0;error title\x07', '\x1b]8;;http://a.b/\x1b\\',
      '\x1bP$qm\x1b\\', '\x1b(B', '\x1b[2K', 'é', '❯ ', '😀', '\ufeff', '\u0085',
      '\x9b31m', '\x9b0m', '\x9d0;error\x07', '\x1b_apc error\x07 still apc\x1b\\', '\x90q error\x07\x9c',
      '\x1bXsos\x07 error\x1b\\', '\x1b^pm error\x9c', '\u009fapc\u009c', '\x1b[3\r\nA', '\x1b\r[1m', '\x18', '\x7f',
      [0xff], [0xc3], [0xe2, 0x82], [0xf0, 0x9f, 0x98], [0x80], [0xef, 0xbb, 0xbf], [0xed, 0xa0, 0x80],
    ];
    let seed = 11;
    const next = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let round = 0; round < 300; round++) {
      const bytes: number[] = [];
      // Some streams are all ASCII, so that whole chunks of them take the quick way.
      const ascii = round % 3 === 0;
      for (let p = 0, count = 5 + next(60); p < count; p++) {
        const piece = pieces[next(pieces.length)]!;
        const encoded = typeof piece === 'string' ? [...enc.encode(piece)] : piece;
        if (!ascii || encoded.every((b) => b < 0x80)) bytes.push(...encoded);
      }
      const stream = Uint8Array.from(bytes);
      const highlighter = new TerminalHighlighter(true);
      const plain = new PlainHighlighter();
      const decoder = new TextDecoder('utf-8');
      let got = '';
      let expected = '';
      for (let at = 0; at < stream.length; ) {
        const size = next(4) === 0 ? 1 + next(3) : 1 + next(120);
        // A copy at an odd offset of a larger buffer, as a chunk can arrive.
        const backing = new Uint8Array(size + 3);
        backing.set(stream.subarray(at, at + size), 1);
        const chunk = backing.subarray(1, 1 + Math.min(size, stream.length - at));
        got += highlighter.process(chunk);
        expected += plain.process(decoder.decode(chunk, { stream: true }));
        at += size;
      }
      expect(JSON.stringify(got), JSON.stringify(bytes)).toBe(JSON.stringify(expected));
    }
  });

  it('reads the preference: on unless "0", on when the read fails', () => {
    expect(highlightPreference(() => null)).toBe(true);
    expect(highlightPreference(() => '1')).toBe(true);
    expect(highlightPreference((key) => (key === HIGHLIGHT_KEY ? '0' : null))).toBe(false);
    expect(
      highlightPreference(() => {
        throw new Error('no storage');
      }),
    ).toBe(true);
  });
});

describe('command marks', () => {
  const row = (text: string, wrapped = false) => ({ text, wrapped });

  function marked(rows: Array<{ text: string; wrapped: boolean }>, cursor: number, screen: 'normal' | 'alternate' = 'normal', data = '\r') {
    const widget = new FakeWidget();
    widget.rows_ = rows;
    widget.cursor = cursor;
    widget.screen = screen;
    new CommandMarker(widget).input(data);
    return widget;
  }

  it.each([
    ['a prompt line', [row('old'), row('user@host:~$ echo one   ')], 1, [1]],
    ['a bare prompt', [row('user@host:~$ ')], 0, []],
    ['a command wrapped over three rows', [row('x'), row('# ls aaaa'), row('bbbb', true), row('cccc', true)], 3, [1]],
    ['no prompt', [row('hello world')], 0, []],
    ['another prompt character', [row('~ ❯ git status')], 0, [0]],
  ])('%s', (_name, rows, cursor, expected) => {
    const widget = marked(rows, cursor);
    expect(widget.markers).toEqual(expected);
    for (const decoration of widget.decorations) {
      expect(decoration.width).toBe(widget.cols);
      expect(decoration.element.classList.contains('term-command')).toBe(true);
      expect(decoration.element.style.width).toBe('100%');
    }
    expect(widget.decorations).toHaveLength(expected.length);
  });

  it('marks nothing on the alternate screen or without a carriage return', () => {
    expect(marked([row('$ less x')], 0, 'alternate').markers).toEqual([]);
    expect(marked([row('$ ls')], 0, 'normal', 'l').markers).toEqual([]);
  });

  it('logs a failure and lets typing go on', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const widget = new FakeWidget();
    widget.broken = true;
    expect(() => new CommandMarker(widget).input('\r')).not.toThrow();
    expect(warn).toHaveBeenCalledWith('[terminal] command mark failed', expect.any(Error));
    warn.mockRestore();
  });
});

describe('find bar', () => {
  let widget: FakeWidget;
  let container: HTMLElement;
  let bar: ReturnType<typeof TerminalFindBar>;
  const box = () => container.querySelector('.term-search') as HTMLElement;
  const input = () => container.querySelector('.term-search-input') as HTMLInputElement;
  const count = () => container.querySelector('.term-search-count')!.textContent;
  const key = (k: string, extra: KeyboardEventInit = {}) => {
    const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra });
    input().dispatchEvent(event);
    return event;
  };

  beforeEach(() => {
    document.body.innerHTML = '';
    widget = new FakeWidget();
    container = document.createElement('div');
    document.body.append(container);
    bar = TerminalFindBar(widget, container);
  });
  afterEach(() => vi.restoreAllMocks());

  it('counts: empty, none, n of total, more than', () => {
    expect(findCount('', null, 0)).toEqual({ text: '', none: false });
    expect(findCount('x', null, 0)).toEqual({ text: 'No results', none: true });
    expect(findCount('x', 0, 1)).toEqual({ text: '1 of 1', none: false });
    expect(findCount('x', 4, 1000)).toEqual({ text: '5 of 1000', none: false });
    expect(findCount('x', null, 1000)).toEqual({ text: 'More than 1000', none: false });
    input().value = 'x';
    widget.searcher.results(null, 0);
    expect(count()).toBe('No results');
    expect(box().classList.contains('none')).toBe(true);
    widget.searcher.results(2, 7);
    expect(count()).toBe('3 of 7');
    expect(box().classList.contains('none')).toBe(false);
  });

  it('builds its elements hidden, in order', () => {
    expect(box().hidden).toBe(true);
    expect(box().getAttribute('role')).toBe('search');
    expect([...box().children].map((c) => c.className)).toEqual([
      'term-search-input',
      'term-search-count',
      'tool icon-button term-search-case',
      'tool icon-button',
      'tool icon-button',
      'tool icon-button',
    ]);
    expect(bar.isOpen()).toBe(false);
  });

  it('opens with a one-line selection: fills the input and searches at once', () => {
    widget.selected = 'needle';
    bar.open();
    expect(bar.isOpen()).toBe(true);
    expect(input().value).toBe('needle');
    expect(input().placeholder).toBe('Find in terminal');
    expect(document.activeElement).toBe(input());
    expect(widget.searcher.calls).toEqual([
      ['next', 'needle', { caseSensitive: false, incremental: true, decorations: MATCH_COLOURS }],
    ]);
  });

  it('keeps the old text with a selection of several lines', () => {
    input().value = 'old';
    widget.selected = 'a\nb';
    bar.open();
    expect(input().value).toBe('old');
    expect(widget.searcher.calls[0]?.[1]).toBe('old');
  });

  it('keys: Enter, Shift+Enter, Ctrl+F and Escape', () => {
    bar.open();
    input().value = 'abc';
    expect(key('Enter').defaultPrevented).toBe(true);
    expect(key('Enter', { shiftKey: true }).defaultPrevented).toBe(true);
    expect(widget.searcher.calls.map((c) => [c[0], (c[2] as { incremental: boolean } | undefined)?.incremental])).toEqual([
      ['next', false],
      ['previous', false],
    ]);
    expect(key('f', { ctrlKey: true }).defaultPrevented).toBe(true);
    const focused = widget.focused;
    expect(key('Escape').defaultPrevented).toBe(true);
    expect(bar.isOpen()).toBe(false);
    expect(widget.searcher.calls.at(-1)).toEqual(['clear']);
    expect(widget.focused).toBe(focused + 1);
  });

  it('typing searches forward incrementally; an empty input clears', () => {
    bar.open();
    input().value = 'ab';
    input().dispatchEvent(new Event('input'));
    input().value = '';
    input().dispatchEvent(new Event('input'));
    expect(widget.searcher.calls).toEqual([['next', 'ab', expect.objectContaining({ incremental: true })], ['clear']]);
    expect(count()).toBe('');
  });

  it('the case button switches case sensitivity and searches again', () => {
    bar.open();
    input().value = 'Word';
    const button = container.querySelector('.term-search-case') as HTMLButtonElement;
    button.click();
    expect(button.classList.contains('on')).toBe(true);
    expect(button.getAttribute('aria-pressed')).toBe('true');
    expect(widget.searcher.calls.at(-1)).toEqual(['next', 'Word', expect.objectContaining({ caseSensitive: true, incremental: false })]);
    expect(document.activeElement).toBe(input());
  });

  it('logs a failing search', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    widget.searcher.fail = true;
    input().value = 'x';
    bar.open();
    expect(warn).toHaveBeenCalledWith('[terminal] search failed', expect.any(Error));
  });
});
