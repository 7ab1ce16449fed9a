// A repair of the terminal widget's erase above the cursor (CSI 1 J, CSI ? 1 J). With the cursor in the last
// column of the buffer's last line (the bottom row of a screen that has not scrolled yet), the widget clears that
// row and then throws while unwrapping the line below it, which does not exist: the rows above stay as they were
// and the widget's write queue never runs again, so the tab shows no more output. From the last cell, erasing
// above clears every row of the screen, which is what erase-all does: the guard hands the widget that instead.

/** The part of the widget's internals the guard replaces: its handler of CSI J. */
interface EraseHandler {
  eraseInDisplay(params: { params: Int32Array | number[] }, respectProtect?: boolean): boolean;
}

/** What the guard reads of a widget (@xterm/xterm's and @xterm/headless's Terminal both have it). */
export interface GuardedWidget {
  readonly rows: number;
  readonly cols: number;
  readonly buffer: { readonly active: { readonly cursorX: number; readonly cursorY: number; readonly length: number } };
}

/** Installs the guard; a widget without the handler (another version) is left as it is, and false returned. */
export function guardEraseAbove(term: GuardedWidget): boolean {
  const handler = (term as unknown as { _core?: { _inputHandler?: Partial<EraseHandler> } })._core?._inputHandler;
  const erase = handler?.eraseInDisplay;
  if (!handler || typeof erase !== 'function') return false;
  handler.eraseInDisplay = (params, respectProtect) => {
    const buffer = term.buffer.active;
    const fails =
      params.params[0] === 1 &&
      Math.min(buffer.cursorX, term.cols - 1) + 1 >= term.cols &&
      buffer.cursorY + 1 >= buffer.length;
    if (!fails) return erase.call(handler, params, respectProtect);
    // The parser passes its own parameter object to each handler: it is put back as it came.
    params.params[0] = 2;
    try {
      return erase.call(handler, params, respectProtect);
    } finally {
      params.params[0] = 1;
    }
  };
  return true;
}
