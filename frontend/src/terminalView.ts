// What the three terminal views share: the terminal widget (xterm.js with its fit add-on) and its settings, the
// output feeder that hands the widget bounded slices and reports when each message has been consumed, the
// reconnect prompt, the coloured message lines, the copy / paste / save actions with their keys and context
// menu, and the refit that follows the host element's size.
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { Terminal, type IMarker, type ITerminalOptions } from '@xterm/xterm';
import { api, copyText, errorText, invokeCommand, readClipboardText } from './api';
import { CommandMarker } from './commandMarks';
import { guardEraseAbove } from './eraseGuard';
import { TerminalFindBar, type FindBar } from './findBar';
import { TerminalHighlighter } from './highlighter';
import { translator } from './i18n';
import { terminalStrings, terminalToolsStrings } from './strings';
import { el, showContextMenu, type MenuEntry } from './ui';

const t = translator(terminalStrings);
const tTools = translator(terminalToolsStrings);

export const TERMINAL_THEME = {
  background: '#0b1120',
  foreground: '#e2e8f0',
  cursor: '#38bdf8',
  cursorAccent: '#0b1120',
  selectionBackground: '#2b7fff59',
  black: '#1e293b',
  brightBlack: '#64748b',
  red: '#f87171',
  brightRed: '#fca5a5',
  green: '#4ade80',
  brightGreen: '#86efac',
  yellow: '#facc15',
  brightYellow: '#fde047',
  blue: '#60a5fa',
  brightBlue: '#93c5fd',
  magenta: '#c084fc',
  brightMagenta: '#d8b4fe',
  cyan: '#22d3ee',
  brightCyan: '#67e8f9',
  white: '#cbd5e1',
  brightWhite: '#f8fafc',
} as const;

/** The widget's settings; `conpty` tells it that its peer is the Windows pseudo-console. */
export function terminalOptions(conpty = false): ITerminalOptions {
  return {
    cursorBlink: true,
    cursorInactiveStyle: 'block',
    fontFamily: '"Cascadia Mono", "JetBrains Mono", Menlo, Consolas, monospace',
    fontSize: 14,
    scrollback: 10_000,
    theme: { ...TERMINAL_THEME },
    allowProposedApi: true,
    // Received output never opens anything: an OSC 8 hyperlink would otherwise ask and open a window.
    linkHandler: { activate: () => undefined, allowNonHttpProtocols: false },
    ...(conpty ? { windowsPty: { backend: 'conpty' as const } } : {}),
  };
}

// ---- Message lines ----

export const GREY = '\x1b[90m';
export const RED = '\x1b[31m';
export const YELLOW = '\x1b[33m';
export const RESET = '\x1b[0m';

/** One whole line in a colour; `newLine` starts it on a fresh line first. */
export function colourLine(colour: string, text: string, newLine = false): string {
  return `${newLine ? '\r\n' : ''}${colour}${text}${RESET}\r\n`;
}

// ---- The widget ----

/** The part of the terminal widget the views use; the real one is xterm.js, the tests give their own. */
export interface TerminalWidget {
  readonly cols: number;
  readonly rows: number;
  open(host: HTMLElement): void;
  fit(): void;
  write(data: string | Uint8Array, done?: () => void): void;
  onData(listener: (data: string) => void): void;
  onResize(listener: (cols: number, rows: number) => void): void;
  /** A key hook: false keeps the key from the widget. */
  onKey(hook: (event: KeyboardEvent) => boolean): void;
  focus(): void;
  hasSelection(): boolean;
  selection(): string;
  selectAll(): void;
  clear(): void;
  paste(text: string): void;
  /** Every line of the active buffer (the normal one with its scrollback, or the alternate screen), or its last ones. */
  lines(last?: number): string[];
  dispose(): void;
  /** Which screen the program writes to. */
  bufferType(): 'normal' | 'alternate';
  /** The cursor's row, counted from the top of the scrollback. */
  cursorRow(): number;
  /** A row of the active buffer (counted from the top of the scrollback): its text and whether it continues the row above. */
  row(y: number): WidgetRow | undefined;
  /** A marker on a row of the normal buffer, counted from the top of the scrollback. */
  registerMarker(row: number): WidgetMarker | undefined;
  /** A decoration on a marker's row, `width` cells wide; `render` gets its element each time it is drawn. */
  registerDecoration(marker: WidgetMarker, width: number, render: (element: HTMLElement) => void): boolean;
  /** The search add-on, loaded on the first call. */
  search(): TerminalSearch;
}

export interface WidgetRow {
  text: string;
  wrapped: boolean;
}

export interface WidgetMarker {
  readonly line: number;
  dispose(): void;
}

export interface SearchDecorations {
  matchBackground: string;
  matchBorder: string;
  matchOverviewRuler: string;
  activeMatchBackground: string;
  activeMatchBorder: string;
  activeMatchColorOverviewRuler: string;
}

export interface SearchOptions {
  caseSensitive: boolean;
  incremental: boolean;
  decorations: SearchDecorations;
}

/** What the find bar uses of the widget's search: it selects the match it finds and highlights up to 1,000. */
export interface TerminalSearch {
  findNext(term: string, options: SearchOptions): boolean;
  findPrevious(term: string, options: SearchOptions): boolean;
  clearDecorations(): void;
  /** The selected match's index (null when it lies beyond the highlighted ones) and the number highlighted. */
  onResults(listener: (index: number | null, count: number) => void): void;
}

/** The most matches the search highlights and counts. */
export const SEARCH_HIGHLIGHT_LIMIT = 1000;

const xterms = new WeakMap<TerminalWidget, Terminal>();

/** The emulator behind a widget made by `createXterm` (for the tests that read its cells). */
export function xtermOf(widget: TerminalWidget): Terminal | undefined {
  return xterms.get(widget);
}

export function createXterm(conpty = false): TerminalWidget {
  const { widget, term } = makeXterm(conpty);
  xterms.set(widget, term);
  return widget;
}

function makeXterm(conpty: boolean): { widget: TerminalWidget; term: Terminal } {
  const term = new Terminal(terminalOptions(conpty));
  guardEraseAbove(term);
  // Character widths as the remote programs count them (emoji of Unicode 11 and later take two columns), the
  // same table as the SSH session's screen mirror.
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  const fit = new FitAddon();
  term.loadAddon(fit);
  let search: TerminalSearch | undefined;
  // Selects the normal screen buffer.
  term.write('\x1b[?1047l');
  const widget: TerminalWidget = {
    get cols() {
      return term.cols;
    },
    get rows() {
      return term.rows;
    },
    open: (host) => term.open(host),
    fit: () => {
      try {
        fit.fit();
      } catch {
        // not measurable yet
      }
    },
    write: (data, done) => term.write(data, done),
    onData: (listener) => void term.onData(listener),
    onResize: (listener) => void term.onResize(({ cols, rows }) => listener(cols, rows)),
    onKey: (hook) => term.attachCustomKeyEventHandler(hook),
    focus: () => term.focus(),
    hasSelection: () => term.hasSelection(),
    selection: () => term.getSelection(),
    selectAll: () => term.selectAll(),
    clear: () => term.clear(),
    paste: (text) => term.paste(text),
    lines: (last) => {
      const buffer = term.buffer.active;
      const out: string[] = [];
      const from = last === undefined ? 0 : Math.max(0, buffer.length - last);
      for (let i = from; i < buffer.length; i++) out.push(buffer.getLine(i)?.translateToString(true) ?? '');
      return out;
    },
    dispose: () => term.dispose(),
    bufferType: () => term.buffer.active.type,
    cursorRow: () => term.buffer.active.baseY + term.buffer.active.cursorY,
    row: (y) => {
      const line = term.buffer.active.getLine(y);
      return line ? { text: line.translateToString(true), wrapped: line.isWrapped } : undefined;
    },
    registerMarker: (row) => {
      const buffer = term.buffer.active;
      return term.registerMarker(row - (buffer.baseY + buffer.cursorY));
    },
    registerDecoration: (marker, width, render) => {
      const decoration = term.registerDecoration({ marker: marker as IMarker, width });
      if (!decoration) return false;
      decoration.onRender(render);
      return true;
    },
    search: () => {
      if (!search) {
        const addon = new SearchAddon({ highlightLimit: SEARCH_HIGHLIGHT_LIMIT });
        term.loadAddon(addon);
        search = {
          findNext: (text, options) => addon.findNext(text, options),
          findPrevious: (text, options) => addon.findPrevious(text, options),
          clearDecorations: () => addon.clearDecorations(),
          onResults: (listener) =>
            void addon.onDidChangeResults(({ resultIndex, resultCount }) =>
              listener(resultIndex < 0 ? null : resultIndex, resultCount),
            ),
        };
      }
      return search;
    },
  };
  return { widget, term };
}

// ---- Output feeding ----

/** The widget gets output in slices of at most this many bytes... */
export const SLICE_BYTES = 64 * 1024;
/** ...and at most this many slices that it has not parsed yet, so that it never holds a flood unparsed. */
export const SLICES_IN_FLIGHT = 2;

interface Slice {
  data: string | Uint8Array;
  done?: () => void;
}

/**
 * Hands everything written to a terminal to its widget in order, in bounded slices through the widget's write
 * callbacks. `push` resolves once the widget has parsed the whole message; the channel acknowledges the
 * message's bytes then, which lets the session read on.
 */
export class OutputFeeder {
  private readonly queue: Slice[] = [];
  private inFlight = 0;
  private disposed = false;
  private readonly pending = new Set<() => void>();

  constructor(private readonly write: (data: string | Uint8Array, done: () => void) => void) {}

  push(data: string | Uint8Array): Promise<void> {
    if (this.disposed || data.length === 0) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        this.pending.delete(done);
        resolve();
      };
      this.pending.add(done);
      for (let at = 0; at < data.length; at += SLICE_BYTES) {
        const end = Math.min(data.length, at + SLICE_BYTES);
        const slice = typeof data === 'string' ? data.slice(at, end) : data.subarray(at, end);
        this.queue.push(end === data.length ? { data: slice, done } : { data: slice });
      }
      this.pump();
    });
  }

  /** Slices given to the widget and not parsed yet, and slices still waiting here. */
  get backlog(): { inFlight: number; queued: number } {
    return { inFlight: this.inFlight, queued: this.queue.length };
  }

  /** Ends feeding: whatever waits counts as consumed, so that nothing stays unacknowledged. */
  dispose(): void {
    this.disposed = true;
    this.queue.length = 0;
    for (const done of [...this.pending]) done();
  }

  private pump(): void {
    while (!this.disposed && this.inFlight < SLICES_IN_FLIGHT && this.queue.length > 0) {
      const slice = this.queue.shift()!;
      this.inFlight++;
      this.write(slice.data, () => {
        this.inFlight--;
        slice.done?.();
        this.pump();
      });
    }
  }
}

// ---- Reconnect prompt ----

export class ReconnectPrompt {
  armed = false;

  constructor(
    private readonly write: (text: string) => void,
    private readonly hint: () => string,
    private readonly reconnect: () => void,
  ) {}

  offer(): void {
    if (this.armed) return;
    this.armed = true;
    this.write(colourLine(GREY, this.hint()));
  }

  /** True when the prompt swallows the chunk; a lone carriage return reconnects. */
  key(data: string): boolean {
    if (!this.armed) return false;
    if (data === '\r') {
      this.armed = false;
      this.reconnect();
    }
    return true;
  }
}

// ---- Save output ----

/** The proposed file name: the name with runs of other characters made "_", a UTC stamp and ".log". */
export function saveFileName(name: string, now: Date): string {
  const safe = name.replace(/[^A-Za-z0-9_.-]+/g, '_');
  const two = (n: number) => String(n).padStart(2, '0');
  const stamp = [now.getUTCFullYear(), two(now.getUTCMonth() + 1), two(now.getUTCDate()), two(now.getUTCHours()), two(now.getUTCMinutes())].join('-');
  return `${safe}-${stamp}.log`;
}

/** The saved text: every line without trailing blanks, the empty lines at the end dropped, one final "\n". */
export function savedText(lines: readonly string[]): string {
  const trimmed = lines.map((line) => line.replace(/\s+$/u, ''));
  while (trimmed.length > 0 && trimmed[trimmed.length - 1] === '') trimmed.pop();
  return `${trimmed.join('\n')}\n`;
}

// ---- The shared terminal of a view ----

/** What the views reach outside themselves; the tests replace it. */
export interface TerminalDeps {
  createWidget: (conpty: boolean) => TerminalWidget;
  saveDialog: (defaultPath: string, filterName: string) => Promise<string | null>;
  saveTextFile: (path: string, contents: string) => Promise<void>;
  copyText: (text: string) => Promise<void>;
  readClipboardText: () => Promise<string>;
  alert: (text: string) => void;
  now: () => Date;
  observeSize: (target: HTMLElement, callback: () => void) => () => void;
}

export const defaultTerminalDeps: TerminalDeps = {
  createWidget: createXterm,
  saveDialog: async (defaultPath, filterName) => {
    const chosen = await invokeCommand<string | null>('plugin:dialog|save', {
      options: { defaultPath, filters: [{ name: filterName, extensions: ['log', 'txt'] }] },
    });
    return typeof chosen === 'string' ? chosen : null;
  },
  saveTextFile: (path, contents) => api.saveTextFile(path, contents),
  copyText,
  readClipboardText,
  alert: (text) => window.alert(text),
  now: () => new Date(),
  observeSize: (target, callback) => {
    const observer = new ResizeObserver(() => callback());
    observer.observe(target);
    return () => observer.disconnect();
  },
};

export interface TerminalCoreOptions {
  deps: TerminalDeps;
  conpty?: boolean;
  /** The view's name, for the proposed file name of saved output. */
  name: () => string;
  /** Whether a session is open (paste is disabled without one). */
  hasSession: () => boolean;
  /** Every chunk of input the prompt lets through. */
  input: (data: string) => void;
  /** The grid's new size. */
  resized?: (cols: number, rows: number) => void;
  hint: () => string;
  reconnect: () => void;
  /** The view's own menu section (serial: break and reconnect), placed after the first separator. */
  menuSection?: () => MenuEntry[];
  /** Whether the view has a find bar (SSH and serial). */
  find?: boolean;
  /** The keyword highlighter's preference when the view is built, and where a switch from the menu is stored. */
  highlight?: { initial: boolean; store: (on: boolean) => void };
  /** Sections placed at the end of the menu, each after a separator (session log, MultiExec). */
  tailSections?: () => MenuEntry[][];
}

const widgetsByHost = new WeakMap<Element, TerminalWidget>();

/** The widget shown in a terminal host element (for the tests that drive the window). */
export function widgetIn(host: Element): TerminalWidget | undefined {
  return widgetsByHost.get(host);
}

/** The widget in its host element with everything the three views share. */
export class TerminalCore {
  readonly widget: TerminalWidget;
  readonly host: HTMLElement;
  readonly feeder: OutputFeeder;
  readonly prompt: ReconnectPrompt;
  readonly highlighter: TerminalHighlighter;
  readonly marker: CommandMarker;
  readonly findBar: FindBar | null;
  private readonly stopObserving: () => void;
  private disposed = false;

  constructor(container: HTMLElement, private readonly options: TerminalCoreOptions) {
    const deps = options.deps;
    this.widget = deps.createWidget(Boolean(options.conpty));
    this.feeder = new OutputFeeder((data, done) => this.widget.write(data, done));
    this.prompt = new ReconnectPrompt((text) => void this.write(text), options.hint, options.reconnect);
    this.host = el('div', 'terminal-host');
    container.append(this.host);
    widgetsByHost.set(this.host, this.widget);
    this.widget.open(this.host);
    this.widget.fit();
    this.highlighter = new TerminalHighlighter(options.highlight?.initial ?? true, () => ({ rows: this.widget.rows, cols: this.widget.cols }));
    this.marker = new CommandMarker(this.widget);
    this.findBar = options.find ? TerminalFindBar(this.widget, container) : null;
    this.widget.onData((data) => {
      this.marker.input(data);
      if (this.prompt.key(data)) return;
      options.input(data);
    });
    this.widget.onResize((cols, rows) => options.resized?.(cols, rows));
    this.widget.onKey((event) => this.key(event));
    this.host.addEventListener('contextmenu', (event) => this.menu(event), true);
    // Refit whenever the host's size changes while it is displayed (a host inside a hidden tab has no
    // offset parent); no delay.
    this.stopObserving = deps.observeSize(this.host, () => {
      if (this.host.offsetParent !== null) this.widget.fit();
    });
  }

  /** Everything written to the widget goes through here, in order; resolves once it has been parsed. */
  write(data: string | Uint8Array): Promise<void> {
    return this.feeder.push(data);
  }

  /** A chunk of the session's output: through the keyword highlighter to the widget. */
  output(data: Uint8Array | string): Promise<void> {
    return this.write(this.highlighter.process(data));
  }

  line(colour: string, text: string, newLine = false): void {
    void this.write(colourLine(colour, text, newLine));
  }

  shown(): void {
    this.widget.fit();
  }

  focus(): void {
    this.widget.focus();
  }

  copy(): void {
    if (this.widget.hasSelection()) void this.options.deps.copyText(this.widget.selection()).catch(() => undefined);
  }

  async paste(): Promise<void> {
    let text = '';
    try {
      text = await this.options.deps.readClipboardText();
    } catch {
      text = '';
    }
    if (this.disposed) return;
    if (text) this.widget.paste(text);
    this.widget.focus();
  }

  async saveOutput(): Promise<void> {
    const deps = this.options.deps;
    const contents = savedText(this.widget.lines());
    let path: string | null;
    try {
      path = await deps.saveDialog(saveFileName(this.options.name(), deps.now()), t('term.textFiles'));
    } catch (failure) {
      deps.alert(errorText(failure));
      return;
    }
    if (path === null) return;
    try {
      await deps.saveTextFile(path, contents);
    } catch (failure) {
      deps.alert(errorText(failure));
    }
  }

  menuEntries(): MenuEntry[] {
    const section = this.options.menuSection?.() ?? [];
    return [
      { label: t('term.copy'), icon: 'copy', shortcut: 'Ctrl+Shift+C', disabled: !this.widget.hasSelection(), action: () => this.copy() },
      { label: t('term.paste'), icon: 'paste', shortcut: 'Ctrl+Shift+V', disabled: !this.options.hasSession(), action: () => void this.paste() },
      { label: t('term.selectAll'), icon: 'select-all', action: () => this.widget.selectAll() },
      ...(this.findBar
        ? [{ label: tTools('find.menu'), icon: 'search', shortcut: 'Ctrl+F', action: () => this.findBar?.open() }]
        : []),
      'separator',
      ...(section.length > 0 ? [...section, 'separator' as const] : []),
      { label: t('term.saveOutput'), icon: 'download', action: () => void this.saveOutput() },
      { label: t('term.clear'), icon: 'eraser', action: () => this.widget.clear() },
      'separator',
      {
        label: tTools('term.highlight'),
        ...(this.highlighter.enabled ? { icon: 'check' } : {}),
        action: () => {
          this.highlighter.enabled = !this.highlighter.enabled;
          this.options.highlight?.store(this.highlighter.enabled);
        },
      },
      ...(this.options.tailSections?.() ?? []).flatMap((entries): MenuEntry[] =>
        entries.length > 0 ? ['separator', ...entries] : [],
      ),
    ];
  }

  dispose(): void {
    this.disposed = true;
    this.stopObserving();
    this.feeder.dispose();
    this.widget.dispose();
  }

  private key(event: KeyboardEvent): boolean {
    if (event.type !== 'keydown') return true;
    const key = event.key.toLowerCase();
    if (this.findBar && key === 'f' && event.ctrlKey && !event.shiftKey && !event.altKey && !event.metaKey) {
      event.preventDefault();
      this.findBar.open();
      return false;
    }
    if (event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey) {
      if (key === 'v') {
        event.preventDefault();
        void this.paste();
        return false;
      }
      if (key === 'c') {
        this.copy();
        return false;
      }
    }
    return true;
  }

  private menu(event: MouseEvent): void {
    event.preventDefault();
    event.stopPropagation();
    showContextMenu(event.clientX, event.clientY, this.menuEntries(), () => {
      if (!this.disposed) this.widget.focus();
    });
  }
}
