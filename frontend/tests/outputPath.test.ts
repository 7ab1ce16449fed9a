// The page's output path (the keyword highlighter in front of the terminal widget) against the widget alone: the
// highlighter may add colours, but what the widget shows must be what the program's output alone shows, and no
// output may hold the widget for long.
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { Terminal } from '@xterm/headless';
import { describe, expect, it } from 'vitest';
import { guardEraseAbove } from '../src/eraseGuard';
import { TerminalHighlighter } from '../src/highlighter';

const enc = new TextEncoder();

function widget(rows: number, cols: number): Terminal {
  const term = new Terminal({ rows, cols, scrollback: 10_000, allowProposedApi: true });
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  return term;
}

const write = (term: Terminal, data: string | Uint8Array) => new Promise<void>((done) => term.write(data, done));

/** The rows of the whole buffer, scrollback included, and the cursor. */
function screen(term: Terminal): string {
  const buffer = term.buffer.active;
  const lines: string[] = [];
  for (let y = 0; y < buffer.length; y++) lines.push(buffer.getLine(y)!.translateToString(true));
  return `${lines.join('\n').replace(/\n+$/, '')}\n@${buffer.cursorX},${buffer.cursorY},${buffer.baseY}`;
}

/** The output through the page's path, in chunks of `chunk` bytes, to a widget of that size. */
async function throughPage(output: string, rows: number, cols: number, chunk = 1 << 20): Promise<string> {
  const term = widget(rows, cols);
  const highlighter = new TerminalHighlighter(true, () => ({ rows: term.rows, cols: term.cols }));
  const bytes = enc.encode(output);
  for (let at = 0; at < bytes.length; at += chunk) await write(term, highlighter.process(bytes.subarray(at, at + chunk)));
  const out = screen(term);
  term.dispose();
  return out;
}

async function alone(output: string, rows: number, cols: number): Promise<string> {
  const term = widget(rows, cols);
  await write(term, output);
  const out = screen(term);
  term.dispose();
  return out;
}

describe('the output path', () => {
  // Every kind of control string, by its 7-bit and its C1 introducer, ended by BEL, ESC \ and the C1 ST, with
  // keywords inside and after: only an OSC ends at BEL, so in the others the BEL and what follows it stay part
  // of the string.
  const introducers = [
    ['OSC', '\x1b]0;'],
    ['OSC (C1)', '\u009d0;'],
    ['DCS', '\x1bPq'],
    ['DCS (C1)', '\u0090q'],
    ['SOS', '\x1bX'],
    ['SOS (C1)', '\u0098'],
    ['PM', '\x1b^'],
    ['PM (C1)', '\u009e'],
    ['APC', '\x1b_'],
    ['APC (C1)', '\u009f'],
  ];
  const terminators = [
    ['BEL', '\x07'],
    ['ESC \\', '\x1b\\'],
    ['ST (C1)', '\u009c'],
  ];
  const cases = introducers.flatMap(([kind, open]) =>
    terminators.map(([end, close]) => [`${kind} ended by ${end}`, `ok ${open}error failed ok${close}denied ok${'\x1b\\'} done error\r\n`] as const),
  );

  it.each(cases)('leaves the %s intact', async (_name, output) => {
    const expected = await alone(output, 4, 40);
    for (const chunk of [1 << 20, 1, 3]) expect(await throughPage(output, 4, 40, chunk)).toBe(expected);
  });

  // The widget drops every byte-order mark before its parser sees it, so one inside a string ends nothing.
  it.each(introducers)('leaves a %s with a byte-order mark inside intact', async (_kind, open) => {
    const output = `ok ${open}\ufeffhttp://x error failed\x1b\\ done error\r\n`;
    const expected = await alone(output, 4, 40);
    for (const chunk of [1 << 20, 1, 3]) expect(await throughPage(output, 4, 40, chunk)).toBe(expected);
  });

  it('reads C1 CSIs as the widget does, and colours the text after them', async () => {
    const output = 'a\u009b31mfailed\u009b0m failed\u009b2Cok\u009b?1049hfailed\u009b?1049l error';
    expect(await throughPage(output, 3, 40)).toBe(await alone(output, 3, 40));
    const h = new TerminalHighlighter(true);
    expect(h.process('\u009b31mfailed\u009b0m failed\r\n')).toBe('\u009b31mfailed\u009b0m \x1b[91mfailed\x1b[39m\r\n');
  });

  it('leaves a mark joined to a keyword, and a repeat of its last letter, as without colours', async () => {
    // Also where something the widget reads without forgetting the character before it comes between (an APC
    // ended by the C1 ST, an ESC broken off by a character beyond ASCII, DEL, a CSI it ignores), and where the
    // keyword ends a chunk: the next chunk may join onto it, so it stays plain.
    const output =
      'failed\u0301 ok\x1b[3b error\u200d done\x9b2b ok\ufe0f\r\nwarning\x1b[0002b\r\n' +
      'failed\x1b_x\u009c\u1dc0 ok\x1b\u00e9\u08d3 error\x7f\u0301 done\x1b[1?2x\u0301 ok\x9c\u200d\r\n' +
      'failed\x1b[m\u0301 ok\r\u0301 done\x1b_x\x1b\\\u0301';
    const expected = await alone(output, 4, 40);
    for (const chunk of [1 << 20, 1, 2, 3, 7]) expect(await throughPage(output, 4, 40, chunk)).toBe(expected);
    const h = new TerminalHighlighter(true);
    expect(h.process('failed')).toBe('failed');
    expect(h.process('\u0301 failed\x1b[m\u0301')).toBe('\u0301 \x1b[91mfailed\x1b[39m\x1b[m\u0301');
  });

  // A count the widget would carry out one step at a time is cut to what has the same effect on the screen.
  const counted = ['S', 'T', 'L', 'M', 'I', 'Z', 'b'];
  const before = 'line one\r\nline two\r\nthree\r\nfour\r\n\x1b[2;4r\x1b[3;5Hx';

  it.each(counted)('cuts CSI n %s to what changes the screen alike', async (final) => {
    for (const [rows, cols] of [
      [5, 8],
      [6, 7],
    ] as const) {
      for (const count of [1, 3, rows, rows + 1, 2 * rows * cols + 3, 3 * rows * cols + 5, 3 * rows * cols + 6]) {
        const output = `${before}\x1b[${count}${final}y`;
        expect(await throughPage(output, rows, cols), `${count} ${rows}x${cols}`).toBe(await alone(output, rows, cols));
      }
    }
  });

  it.each(counted)('answers a CSI 2147483647 %s at once', async (final) => {
    // The count split over two chunks, with leading zeros and a control inside.
    const h = new TerminalHighlighter(true, () => ({ rows: 30, cols: 100 }));
    const term = widget(30, 100);
    await write(term, h.process(`x${before}\x1b[0002147`));
    const started = Date.now();
    await write(term, h.process(`\r48364799999${final}z`));
    expect(term.buffer.active.getLine(term.buffer.active.baseY + term.buffer.active.cursorY)!.translateToString(true)).toContain('z');
    term.dispose();
    // A generous deadline: the widget alone takes minutes.
    expect(Date.now() - started).toBeLessThan(1000);
  });

  it('holds back no more than a little of a sequence that does not end', () => {
    const h = new TerminalHighlighter(true, () => ({ rows: 30, cols: 100 }));
    let out = h.process('\x1b[');
    for (let k = 0; k < 1000; k++) out += h.process(`${'1;'.repeat(50)}${'0'.repeat(100)}\r`);
    expect(out).toBe('\r'.repeat(1000));
    expect((h as unknown as { held: string }).held.length).toBeLessThan(1000);
  });

  // Erase above with the cursor in the last cell of the buffer's last line: the widget alone stops there for good.
  it.each([
    ['a screen that has not scrolled', 2, 5, 'abcdefghi\x1b[1J', '\n    z'],
    ['the alternate screen', 3, 4, '\x1b[?1049hab\x1b[3;4Hc\x1b[1J', '\n\nz'],
    ['a selective erase', 2, 3, 'abcdef\x1b[?1J', '\n\nz'],
    ['a screen that has scrolled', 2, 3, 'abcdefghi\x1b[1J', 'abc\n\n\nz'],
  ])('erases above at the last cell of %s and goes on', async (_, rows, cols, output, shown) => {
    const term = widget(rows, cols);
    expect(guardEraseAbove(term)).toBe(true);
    const h = new TerminalHighlighter(true, () => ({ rows: term.rows, cols: term.cols }));
    const wrote = await Promise.race([
      write(term, h.process(`${output}z`)).then(() => true),
      new Promise<boolean>((done) => setTimeout(() => done(false), 2000)),
    ]);
    expect(wrote).toBe(true);
    const buffer = term.buffer.active;
    const rowsShown: string[] = [];
    for (let y = 0; y < buffer.length; y++) rowsShown.push(buffer.getLine(y)!.translateToString(true));
    expect(rowsShown.join('\n')).toBe(shown);
    await write(term, '\r\nok');
    expect(buffer.getLine(buffer.baseY + buffer.cursorY)!.translateToString(true)).toBe('ok');
    term.dispose();
  });
});
