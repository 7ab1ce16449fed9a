// The terminal widget of the tabs (@xterm/headless with the unicode11 widths) fed a stream file in 32 KiB chunks
// for about the given seconds; prints MB/s. Run by bench/screen_mirror.cpp.
//
//   node screen_mirror_xterm.mjs FRONTEND_DIR STREAM_FILE COLS ROWS SECONDS
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const [frontend, file, cols, rows, seconds] = process.argv.slice(2);
const require = createRequire(`${frontend}/package.json`);
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

const stream = readFileSync(file);
const chunks = [];
for (let at = 0; at < stream.length; at += 32768) chunks.push(stream.subarray(at, at + 32768));
const term = new Terminal({ cols: Number(cols), rows: Number(rows), scrollback: 10_000, allowProposedApi: true });
term.loadAddon(new Unicode11Addon());
term.unicode.activeVersion = '11';
const feedAll = () => new Promise((done) => {
  for (let i = 0; i < chunks.length; ++i) term.write(chunks[i], i === chunks.length - 1 ? done : undefined);
});
await feedAll();  // warm-up
let fed = 0;
const start = performance.now();
while (performance.now() - start < Number(seconds) * 1000) {
  await feedAll();
  fed += stream.length;
}
process.stdout.write(`${(fed / 1e6 / ((performance.now() - start) / 1000)).toFixed(3)}\n`);
