import { describe, expect, it } from 'vitest';
import {
  ctrlAltDel,
  figuresText,
  frameFits,
  initialSize,
  InputBatch,
  pointerPosition,
  resizeTarget,
  SCANCODES,
  scancodeOf,
  stageSize,
  wheelInputs,
} from '../src/rdpLogic';

describe('rdp rules', () => {
  it('maps the 106 keys and nothing else', () => {
    expect(Object.keys(SCANCODES)).toHaveLength(106);
    const cases: Array<[string, number | null]> = [
      ['Escape', 0x01],
      ['Digit0', 0x0b],
      ['KeyA', 0x1e],
      ['KeyL', 0x26],
      ['KeyM', 0x32],
      ['CapsLock', 0x3a],
      ['F10', 0x44],
      ['NumpadDecimal', 0x53],
      ['F12', 0x58],
      ['IntlRo', 0x73],
      ['NumpadComma', 0x7e],
      ['ControlRight', 0xe01d],
      ['ArrowUp', 0xe048],
      ['Delete', 0xe053],
      ['ContextMenu', 0xe05d],
      ['F13', null],
      ['MediaPlayPause', null],
      ['toString', null],
    ];
    for (const [code, want] of cases) expect(scancodeOf(code), code).toBe(want);
  });

  it('sizes the desktop and chooses resizes', () => {
    expect(stageSize(1023, 700)).toEqual({ width: 1020, height: 700 });
    expect(initialSize({ width: 0, height: 0 }, stageSize(1023, 700))).toEqual({ width: 1020, height: 700 });
    expect(initialSize({ width: 0, height: 0 }, stageSize(500, 300))).toEqual({ width: 640, height: 480 });
    expect(initialSize({ width: 1280, height: 800 }, stageSize(500, 300))).toEqual({ width: 1280, height: 800 });
    expect(resizeTarget({ width: 196, height: 600 }, { width: 1, height: 1 })).toBeNull();
    expect(resizeTarget({ width: 800, height: 600 }, { width: 800, height: 600 })).toBeNull();
    expect(resizeTarget({ width: 800, height: 600 }, { width: 1280, height: 800 })).toEqual({ width: 800, height: 600 });
  });

  it('maps the pointer, the wheel and Ctrl+Alt+Del', () => {
    const shown = { width: 640, height: 400 };
    const canvas = { width: 1280, height: 800 };
    expect(pointerPosition(640, 400, shown, canvas)).toEqual({ x: 1279, y: 799 });
    expect(pointerPosition(100, 50, shown, canvas)).toEqual({ x: 200, y: 100 });
    expect(pointerPosition(-5, -5, shown, canvas)).toEqual({ x: 0, y: 0 });
    expect(wheelInputs(0, 53)).toEqual([{ type: 'wheel', vertical: true, units: -120 }]);
    expect(wheelInputs(4, -1)).toEqual([
      { type: 'wheel', vertical: true, units: 120 },
      { type: 'wheel', vertical: false, units: 120 },
    ]);
    expect(ctrlAltDel().map((i) => (i.type === 'key' ? [i.scancode, i.pressed] : null))).toEqual([
      [0x1d, true],
      [0x38, true],
      [0xe053, true],
      [0xe053, false],
      [0x38, false],
      [0x1d, false],
    ]);
  });

  it('batches inputs and coalesces moves', () => {
    const b = new InputBatch();
    b.add({ type: 'mouseMove', x: 1, y: 1 });
    b.add({ type: 'mouseMove', x: 2, y: 2 });
    b.add({ type: 'mouseButton', button: 0, pressed: true });
    b.add({ type: 'mouseMove', x: 3, y: 3 });
    expect(b.take()).toEqual([
      { type: 'mouseMove', x: 2, y: 2 },
      { type: 'mouseButton', button: 0, pressed: true },
      { type: 'mouseMove', x: 3, y: 3 },
    ]);
    expect(b.size).toBe(0);
  });

  it('writes the figures and checks frames', () => {
    expect(figuresText(31, 3 * 1024 * 1024, 1280, 800, 'en')).toBe('31 fps · 3.00 MB/s · 1280×800');
    expect(figuresText(1, 1024 * 1024 * 1.5, 10, 10, 'es')).toBe('1 fps · 1,50 MB/s · 10×10');
    expect(frameFits({ width: 2, height: 2, rgba: { length: 16 } })).toBe(true);
    expect(frameFits({ width: 2, height: 2, rgba: { length: 15 } })).toBe(false);
  });
});
