// What the terminal widget of the tabs shows for byte streams: @xterm/headless at the page's @xterm/xterm version,
// with the unicode11 widths, as the page sets it up, fed through the page's own output path (its highlighter,
// with its UTF-8 decoder, keyword colours and the counts it cuts). Used by the screen mirror's differential test.
//
//   node xterm_screen.mjs FRONTEND_DIR CASES_FILE
//
// CASES_FILE holds cases one after another, each a line "rows cols length resizes", then `resizes` lines
// "offset rows cols" (a resize before the byte at `offset`, in order), then `length` bytes. Prints a
// JSON array with, per case, the showing screen's rows (trailing blanks trimmed, trailing empty rows dropped)
// joined by "\n", the cursor row and whether the alternate screen shows.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const [frontend, casesFile] = process.argv.slice(2);
const require = createRequire(`${frontend}/package.json`);
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');
const esbuild = require('esbuild');

// The page's highlighter and its repair of the widget, built from their source as the page's build does.
async function pageModule(name) {
  const built = esbuild.buildSync({ entryPoints: [`${frontend}/src/${name}.ts`], bundle: true, format: 'esm', write: false });
  return import(`data:text/javascript;base64,${Buffer.from(built.outputFiles[0].text).toString('base64')}`);
}
const { TerminalHighlighter } = await pageModule('highlighter');
const { guardEraseAbove } = await pageModule('eraseGuard');

const input = readFileSync(casesFile);
const cases = [];
let at = 0;
while (at < input.length) {
  let eol = input.indexOf(0x0a, at);
  const [rows, cols, length, resizeCount] = input.subarray(at, eol).toString('latin1').split(' ').map(Number);
  at = eol + 1;
  const resizes = [];
  for (let k = 0; k < resizeCount; k++) {
    eol = input.indexOf(0x0a, at);
    resizes.push(input.subarray(at, eol).toString('latin1').split(' ').map(Number));
    at = eol + 1;
  }
  cases.push({ rows, cols, resizes, bytes: input.subarray(at, at + length) });
  at += length;
}

async function screenOf({ rows, cols, resizes, bytes }) {
  const term = new Terminal({ rows, cols, scrollback: 10_000, allowProposedApi: true, logLevel: 'off' });
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  guardEraseAbove(term);
  const highlighter = new TerminalHighlighter(true, () => ({ rows: term.rows, cols: term.cols }));
  let from = 0;
  for (const [offset, r, c] of [...resizes, [bytes.length, 0, 0]]) {
    if (offset > from) await new Promise((done) => term.write(highlighter.process(bytes.subarray(from, offset)), done));
    from = Math.max(from, offset);
    if (r > 0) term.resize(c, r);
  }
  const buffer = term.buffer.active;
  const lines = [];
  for (let y = 0; y < term.rows; ++y) {
    lines.push(buffer.getLine(buffer.baseY + y).translateToString(true, 0, term.cols).replace(/ +$/, ''));
  }
  while (lines.length && lines[lines.length - 1] === '') lines.pop();
  const screen = { contents: lines.join('\n'), cursorRow: buffer.cursorY, alternate: buffer.type === 'alternate' };
  term.dispose();
  return screen;
}

// The widget parses each write on a later turn of the event loop, after a timer: a few dozen terminals at a time
// wait for their timers together (each keeps its own order of writes and resizes).
const results = [];
for (let k = 0; k < cases.length; k += 64) results.push(...(await Promise.all(cases.slice(k, k + 64).map(screenOf))));
process.stdout.write(JSON.stringify(results));
