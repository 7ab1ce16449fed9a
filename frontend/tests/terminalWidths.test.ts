// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { createXterm, xtermOf } from '../src/terminalView';

describe('character widths of the terminal widget', () => {
  it('counts emoji of Unicode 11 and later as two columns, as the remote programs do', async () => {
    const term = xtermOf(createXterm())!;
    expect(term.unicode.activeVersion).toBe('11');
    // U+1F970 (Unicode 11) is wide; the cursor lands after both of its columns.
    await new Promise<void>((done) => term.write('\u{1F970}x', done));
    expect(term.buffer.active.cursorX).toBe(3);
    term.dispose();
  });
});
