// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import {
  colourLine,
  OutputFeeder,
  ReconnectPrompt,
  saveFileName,
  savedText,
  SLICE_BYTES,
  SLICES_IN_FLIGHT,
  terminalOptions,
} from '../src/terminalView';
import { settle } from './terminalFakes';

describe('feeding the widget', () => {
  function widget() {
    const slices: Array<{ data: string | Uint8Array; done: () => void }> = [];
    const feeder = new OutputFeeder((data, done) => slices.push({ data, done }));
    return { slices, feeder };
  }

  it('hands a flood over in bounded slices, never more than two unparsed, and in order', async () => {
    const { slices, feeder } = widget();
    const big = new Uint8Array(5 * SLICE_BYTES + 10).map((_, i) => i % 251);
    let consumed = false;
    void feeder.push(big).then(() => (consumed = true));
    const small = feeder.push('after');
    const seen: number[] = [];
    let parsed = 0;
    while (parsed < 7) {
      // The widget never holds more than the allowed number of unparsed slices.
      expect(slices.length - parsed).toBeLessThanOrEqual(SLICES_IN_FLIGHT);
      const next = slices[parsed]!;
      if (typeof next.data !== 'string') {
        expect(next.data.length).toBeLessThanOrEqual(SLICE_BYTES);
        seen.push(...next.data);
      }
      next.done();
      parsed++;
      if (parsed < 6) {
        await settle();
        expect(consumed).toBe(false);
      }
    }
    await small;
    expect(consumed).toBe(true);
    expect(seen).toEqual([...big]);
    expect(slices.map((s) => (typeof s.data === 'string' ? s.data : s.data.length))).toEqual([
      SLICE_BYTES,
      SLICE_BYTES,
      SLICE_BYTES,
      SLICE_BYTES,
      SLICE_BYTES,
      10,
      'after',
    ]);
  });

  it('lets go of everything still waiting once disposed', async () => {
    const { slices, feeder } = widget();
    const first = feeder.push(new Uint8Array(3 * SLICE_BYTES));
    const second = feeder.push('x');
    feeder.dispose();
    await Promise.all([first, second]);
    expect(slices).toHaveLength(SLICES_IN_FLIGHT);
    await feeder.push('late');
    expect(slices).toHaveLength(SLICES_IN_FLIGHT);
  });
});

describe('the reconnect prompt', () => {
  it('swallows input while armed and reconnects on a lone Enter only', () => {
    const written: string[] = [];
    let reconnects = 0;
    const prompt = new ReconnectPrompt((text) => written.push(text), () => 'Press Enter to reconnect.', () => reconnects++);
    expect(prompt.key('a')).toBe(false);
    prompt.offer();
    prompt.offer();
    expect(written).toEqual(['\x1b[90mPress Enter to reconnect.\x1b[0m\r\n']);
    expect(prompt.key('ls')).toBe(true);
    expect(prompt.key('echo hi\r')).toBe(true);
    expect(prompt.key('\r\n')).toBe(true);
    expect(reconnects).toBe(0);
    expect(prompt.key('\r')).toBe(true);
    expect(reconnects).toBe(1);
    expect(prompt.armed).toBe(false);
    expect(prompt.key('\r')).toBe(false);
    expect(reconnects).toBe(1);
  });
});

describe('terminal texts and settings', () => {
  it('writes whole coloured lines, on a new line when asked', () => {
    expect(colourLine('\x1b[31m', 'x')).toBe('\x1b[31mx\x1b[0m\r\n');
    expect(colourLine('\x1b[90m', 'y', true)).toBe('\r\n\x1b[90my\x1b[0m\r\n');
  });

  it('proposes a file name from the view name and the UTC time', () => {
    expect(saveFileName('web 01/prod', new Date(Date.UTC(2026, 2, 1, 14, 5)))).toBe('web_01_prod-2026-03-01-14-05.log');
    expect(saveFileName('ok_name.v-2', new Date(Date.UTC(2026, 11, 31, 9, 0)))).toBe('ok_name.v-2-2026-12-31-09-00.log');
    expect(saveFileName('día · 1', new Date(Date.UTC(2026, 0, 2, 3, 4)))).toBe('d_a_1-2026-01-02-03-04.log');
  });

  it('saves lines without trailing blanks or trailing empty lines', () => {
    expect(savedText(['$ ls  ', 'a b\t', '', '  ', ''])).toBe('$ ls\na b\n');
    expect(savedText(['', 'x'])).toBe('\nx\n');
    expect(savedText([])).toBe('\n');
  });

  it('turns received hyperlinks into nothing that opens', () => {
    const options = terminalOptions();
    expect(options.linkHandler?.activate(new MouseEvent('click'), 'https://example.invalid/', {} as never)).toBeUndefined();
    expect(options.scrollback).toBe(10_000);
    expect(options.theme?.background).toBe('#0b1120');
    expect(options.windowsPty).toBeUndefined();
    expect(terminalOptions(true).windowsPty).toEqual({ backend: 'conpty' });
  });
});
