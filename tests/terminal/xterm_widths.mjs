// The column count of every code point from U+00A0 up as the terminal widget of the tabs gives it (xterm.js with
// the unicode11 add-on, as the page sets it up): one byte per code point, U+00A0 first, on standard output.
//
//   node xterm_widths.mjs FRONTEND_DIR
import { createRequire } from 'node:module';

const [frontend] = process.argv.slice(2);
const require = createRequire(`${frontend}/package.json`);
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

const term = new Terminal({ allowProposedApi: true });
term.loadAddon(new Unicode11Addon());
term.unicode.activeVersion = '11';
const unicode = term._core.unicodeService;
const out = Buffer.alloc(0x110000 - 0xa0);
for (let c = 0xa0; c < 0x110000; c++) out[c - 0xa0] = unicode.wcwidth(c);
process.stdout.write(out);
term.dispose();
