// Command marks: when the user presses Enter on a line that holds a shell prompt, the line gets a decoration
// (a thin bar on its left and a faint top border), so that the commands stand out in the scrollback.
import type { TerminalWidget } from './terminalView';

/** One of #, $, %, >, ❯ or », white space, then a command; anywhere in the line. */
export const PROMPT_PATTERN = /[#$%>❯»]\s+(\S.*)$/u;

export class CommandMarker {
  constructor(private readonly widget: TerminalWidget) {}

  /** Every chunk of input the widget produces. */
  input(data: string): void {
    if (!data.includes('\r')) return;
    try {
      this.mark();
    } catch (failure) {
      console.warn('[terminal] command mark failed', failure);
    }
  }

  private mark(): void {
    const widget = this.widget;
    if (widget.bufferType() === 'alternate') return;
    const cursor = widget.cursorRow();
    let first = cursor;
    while (first > 0 && widget.row(first)?.wrapped) first--;
    let text = '';
    for (let y = first; y <= cursor; y++) text += (widget.row(y)?.text ?? '').replace(/\s+$/u, '');
    if (!PROMPT_PATTERN.test(text)) return;
    const marker = widget.registerMarker(first);
    if (!marker) return;
    widget.registerDecoration(marker, widget.cols, (element) => {
      element.classList.add('term-command');
      element.style.width = '100%';
    });
  }
}
