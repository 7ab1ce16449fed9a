// The pure rules of the RDP view: the scan-code table, pointer mapping, wheel records, desktop sizes, the
// resize step's choice, the figures text, the batching of inputs, and the notice over the stage.
import type { Translate } from './i18n';
import type { Part, RdpInput } from './types';

/** PC scan codes (set 1) by physical key code; extended keys as 0xE000 plus the code. */
export const SCANCODES: Readonly<Record<string, number>> = (() => {
  const table: Record<string, number> = { Escape: 0x01 };
  const run = (codes: string[], first: number) => codes.forEach((code, i) => (table[code] = first + i));
  run(['Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8', 'Digit9', 'Digit0'], 0x02);
  run(['Minus', 'Equal', 'Backspace', 'Tab'], 0x0c);
  run(['KeyQ', 'KeyW', 'KeyE', 'KeyR', 'KeyT', 'KeyY', 'KeyU', 'KeyI', 'KeyO', 'KeyP'], 0x10);
  run(['BracketLeft', 'BracketRight', 'Enter', 'ControlLeft'], 0x1a);
  run(['KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH', 'KeyJ', 'KeyK', 'KeyL'], 0x1e);
  run(['Semicolon', 'Quote', 'Backquote', 'ShiftLeft', 'Backslash'], 0x27);
  run(['KeyZ', 'KeyX', 'KeyC', 'KeyV', 'KeyB', 'KeyN', 'KeyM'], 0x2c);
  run(['Comma', 'Period', 'Slash', 'ShiftRight', 'NumpadMultiply', 'AltLeft', 'Space', 'CapsLock'], 0x33);
  run(['F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10'], 0x3b);
  run(['NumLock', 'ScrollLock'], 0x45);
  run(['Numpad7', 'Numpad8', 'Numpad9', 'NumpadSubtract'], 0x47);
  run(['Numpad4', 'Numpad5', 'Numpad6', 'NumpadAdd'], 0x4b);
  run(['Numpad1', 'Numpad2', 'Numpad3', 'Numpad0', 'NumpadDecimal'], 0x4f);
  table.IntlBackslash = 0x56;
  run(['F11', 'F12'], 0x57);
  table.IntlRo = 0x73;
  table.NumpadComma = 0x7e;
  run(['NumpadEnter', 'ControlRight'], 0xe01c);
  table.NumpadDivide = 0xe035;
  table.PrintScreen = 0xe037;
  table.AltRight = 0xe038;
  run(['Home', 'ArrowUp', 'PageUp'], 0xe047);
  table.ArrowLeft = 0xe04b;
  table.ArrowRight = 0xe04d;
  run(['End', 'ArrowDown', 'PageDown', 'Insert', 'Delete'], 0xe04f);
  run(['MetaLeft', 'MetaRight', 'ContextMenu'], 0xe05b);
  return table;
})();

export function scancodeOf(code: string): number | null {
  return Object.prototype.hasOwnProperty.call(SCANCODES, code) ? (SCANCODES[code] ?? null) : null;
}

export const RESIZE_DELAY_MS = 400;
export const MIN_RESIZE = 200;
export const MIN_AUTO_WIDTH = 640;
export const MIN_AUTO_HEIGHT = 480;
export const WHEEL_STEP = 120;
export const FIGURES_MS = 1000;

export interface Size {
  width: number;
  height: number;
}

/** The stage's inner size with the width rounded down to a multiple of 4. */
export function stageSize(innerWidth: number, innerHeight: number): Size {
  return { width: Math.max(0, Math.floor(innerWidth / 4) * 4), height: Math.max(0, Math.floor(innerHeight)) };
}

export function isAutoSize(options: { width: number; height: number } | null | undefined): boolean {
  return !options || options.width === 0 || options.height === 0;
}

/** The desktop size an open asks for. */
export function initialSize(options: { width: number; height: number } | null | undefined, stage: Size): Size {
  if (!isAutoSize(options)) return { width: options!.width, height: options!.height };
  return { width: Math.max(MIN_AUTO_WIDTH, stage.width), height: Math.max(MIN_AUTO_HEIGHT, stage.height) };
}

/** What the resize step sends: the stage size, or null when it is too small or already the desktop's. */
export function resizeTarget(stage: Size, last: Size): Size | null {
  if (stage.width < MIN_RESIZE || stage.height < MIN_RESIZE) return null;
  if (stage.width === last.width && stage.height === last.height) return null;
  return stage;
}

/** A pointer offset on the displayed canvas to a desktop pixel. */
export function pointerPosition(
  offsetX: number,
  offsetY: number,
  shown: Size,
  canvas: Size,
): { x: number; y: number } {
  const clamp = (v: number, max: number) => Math.min(Math.max(0, v), Math.max(0, max - 1));
  const x = shown.width > 0 ? Math.round((offsetX / shown.width) * canvas.width) : 0;
  const y = shown.height > 0 ? Math.round((offsetY / shown.height) * canvas.height) : 0;
  return { x: clamp(x, canvas.width), y: clamp(y, canvas.height) };
}

/** The wheel records of one wheel event: only the signs of the deltas matter. */
export function wheelInputs(deltaX: number, deltaY: number): RdpInput[] {
  const out: RdpInput[] = [];
  if (deltaY !== 0) out.push({ type: 'wheel', vertical: true, units: deltaY < 0 ? WHEEL_STEP : -WHEEL_STEP });
  if (deltaX !== 0) out.push({ type: 'wheel', vertical: false, units: deltaX > 0 ? WHEEL_STEP : -WHEEL_STEP });
  return out;
}

/** Ctrl+Alt+Del: three presses, then the releases in reverse. */
export function ctrlAltDel(): RdpInput[] {
  const keys = [0x1d, 0x38, 0xe053];
  return [
    ...keys.map((scancode): RdpInput => ({ type: 'key', scancode, pressed: true })),
    ...[...keys].reverse().map((scancode): RdpInput => ({ type: 'key', scancode, pressed: false })),
  ];
}

/** The figures text: frames, MB/s with two decimals in the locale, and the canvas size. */
export function figuresText(frames: number, bytes: number, width: number, height: number, locale: string): string {
  const mb = (bytes / (1024 * 1024)).toLocaleString(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return `${frames} fps · ${mb} MB/s · ${width}×${height}`;
}

/** Whether a frame's pixels fit its rectangle (anything else cannot be drawn). */
export function frameFits(frame: { width: number; height: number; rgba: { length: number } }): boolean {
  return frame.width > 0 && frame.height > 0 && frame.rgba.length === frame.width * frame.height * 4;
}

/**
 * The inputs gathered between two animation frames: pointer moves coalesce into the last one, and the whole
 * list goes out at once.
 */
export class InputBatch {
  private pending: RdpInput[] = [];

  add(input: RdpInput): void {
    const last = this.pending[this.pending.length - 1];
    if (input.type === 'mouseMove' && last?.type === 'mouseMove') this.pending[this.pending.length - 1] = input;
    else this.pending.push(input);
  }

  get size(): number {
    return this.pending.length;
  }

  take(): RdpInput[] {
    const out = this.pending;
    this.pending = [];
    return out;
  }

  clear(): void {
    this.pending = [];
  }
}

/** What the notice over the stage tells: a refused certificate, another failed open, or the session's end. */
export type NoticeContent =
  | { kind: 'certChanged'; target: string | null; expected: string; got: string }
  | { kind: 'failed' | 'ended'; text: () => string };

export interface NoticeLine {
  kind: 'title' | 'fingerprint' | 'warning' | 'text' | 'hint';
  text: string;
}

/** A failure's refused certificate ("rdp.certChanged" with its fingerprints), or null for any other failure. */
export function certificateRefusal(failure: unknown): NoticeContent | null {
  const parts = (failure as { parts?: unknown } | null)?.parts;
  if (!Array.isArray(parts)) return null;
  for (const part of parts as Part[]) {
    if (!('code' in part) || part.code !== 'rdp.certChanged') continue;
    const params = part.params ?? {};
    return { kind: 'certChanged', target: params.target ?? null, expected: params.expected ?? '', got: params.got ?? '' };
  }
  return null;
}

/** The notice's lines; `fallbackTarget` names the server when the refusal does not. */
export function noticeLines(t: Translate, content: NoticeContent, fallbackTarget: string): NoticeLine[] {
  if (content.kind === 'certChanged') {
    return [
      { kind: 'title', text: t('rdp.certTitle', { target: content.target ?? fallbackTarget }) },
      { kind: 'fingerprint', text: t('rdp.certExpected', { fingerprint: content.expected }) },
      { kind: 'fingerprint', text: t('rdp.certGot', { fingerprint: content.got }) },
      { kind: 'warning', text: t('rdp.certWarning') },
    ];
  }
  const lines: NoticeLine[] = [{ kind: 'text', text: content.text() }];
  if (content.kind === 'ended') lines.push({ kind: 'hint', text: t('rdp.reopenHint') });
  return lines;
}
