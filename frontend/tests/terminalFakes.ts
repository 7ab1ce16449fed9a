// Stand-ins for the terminal widget and the back-end, for the tests of the terminal views.
import type { SessionMessage } from '../src/api';
import type { IpcChannel } from '../src/ipc';
import { MultiExecGroup } from '../src/multiExec';
import type { SessionDeps } from '../src/terminalSession';
import type { SearchOptions, TerminalSearch, TerminalWidget, WidgetMarker, WidgetRow } from '../src/terminalView';

/** The search add-on's stand-in: it records the calls; the test fires the results. */
export class FakeSearch implements TerminalSearch {
  calls: Array<['next' | 'previous', string, SearchOptions] | ['clear']> = [];
  fail = false;
  private listener: (index: number | null, count: number) => void = () => undefined;
  findNext(term: string, options: SearchOptions): boolean {
    if (this.fail) throw new Error('search broke');
    this.calls.push(['next', term, options]);
    return true;
  }
  findPrevious(term: string, options: SearchOptions): boolean {
    if (this.fail) throw new Error('search broke');
    this.calls.push(['previous', term, options]);
    return true;
  }
  clearDecorations(): void {
    this.calls.push(['clear']);
  }
  onResults(listener: (index: number | null, count: number) => void): void {
    this.listener = listener;
  }
  results(index: number | null, count: number): void {
    this.listener(index, count);
  }
}

export class FakeWidget implements TerminalWidget {
  cols = 80;
  rows = 24;
  /** Everything written, in order, as text. */
  written = '';
  /** Write callbacks not called yet: the widget has not "parsed" those slices. */
  unparsed: Array<{ data: string | Uint8Array; done?: () => void }> = [];
  autoParse = true;
  fits = 0;
  focused = 0;
  disposed = false;
  selected = '';
  bufferLines: string[] = [];
  pasted: string[] = [];
  /** The buffer the command marks read: its rows, the cursor's row and which screen is active. */
  rows_: WidgetRow[] = [];
  cursor = 0;
  screen: 'normal' | 'alternate' = 'normal';
  markers: number[] = [];
  decorations: Array<{ line: number; width: number; element: HTMLElement }> = [];
  /** Set to make the buffer throw. */
  broken = false;
  searcher = new FakeSearch();
  private dataListeners: Array<(data: string) => void> = [];
  private resizeListener: (cols: number, rows: number) => void = () => undefined;
  keyHook: (event: KeyboardEvent) => boolean = () => true;

  open(): void {}
  fit(): void {
    this.fits++;
  }
  write(data: string | Uint8Array, done?: () => void): void {
    this.written += typeof data === 'string' ? data : new TextDecoder().decode(data);
    if (this.autoParse) done?.();
    else this.unparsed.push({ data, ...(done ? { done } : {}) });
  }
  /** Parses the oldest unparsed slice. */
  parseOne(): void {
    this.unparsed.shift()?.done?.();
  }
  onData(listener: (data: string) => void): void {
    this.dataListeners.push(listener);
  }
  onResize(listener: (cols: number, rows: number) => void): void {
    this.resizeListener = listener;
  }
  onKey(hook: (event: KeyboardEvent) => boolean): void {
    this.keyHook = hook;
  }
  focus(): void {
    this.focused++;
  }
  hasSelection(): boolean {
    return this.selected !== '';
  }
  selection(): string {
    return this.selected;
  }
  selectAll(): void {}
  clear(): void {}
  paste(text: string): void {
    this.pasted.push(text);
    this.type(text);
  }
  lines(): string[] {
    return this.bufferLines;
  }
  dispose(): void {
    this.disposed = true;
  }
  bufferType(): 'normal' | 'alternate' {
    return this.screen;
  }
  cursorRow(): number {
    if (this.broken) throw new Error('buffer broke');
    return this.cursor;
  }
  row(y: number): WidgetRow | undefined {
    return this.rows_[y];
  }
  registerMarker(row: number): WidgetMarker | undefined {
    this.markers.push(row);
    return { line: row, dispose: () => undefined };
  }
  registerDecoration(marker: WidgetMarker, width: number, render: (element: HTMLElement) => void): boolean {
    const element = document.createElement('div');
    render(element);
    this.decorations.push({ line: marker.line, width, element });
    return true;
  }
  search(): TerminalSearch {
    return this.searcher;
  }
  /** The user types. */
  type(data: string): void {
    for (const listener of this.dataListeners) listener(data);
  }
  resize(cols: number, rows: number): void {
    this.cols = cols;
    this.rows = rows;
    this.resizeListener(cols, rows);
  }
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export interface FakeChannel extends IpcChannel {
  /** Delivers one session message as the back-end would; resolves once the handler has consumed it. */
  deliver(message: SessionMessage): Promise<void>;
}

export interface Backend {
  deps: SessionDeps;
  widgets: FakeWidget[];
  channels: FakeChannel[];
  calls: Array<[string, ...unknown[]]>;
  /** The answers of the open commands, in the order they were asked. */
  opens: Array<Deferred<string>>;
  shells: unknown;
  preferences: Map<string, string>;
  alerts: string[];
  saveDialogAnswer: string | null;
  saved: Array<[string, string]>;
}

export function backend(): Backend {
  const b: Backend = {
    widgets: [],
    channels: [],
    calls: [],
    opens: [],
    shells: [],
    preferences: new Map(),
    alerts: [],
    saveDialogAnswer: null,
    saved: [],
    deps: undefined as unknown as SessionDeps,
  };
  const record = (name: string) => (...args: unknown[]) => {
    b.calls.push([name, ...args.filter((a) => !(a as FakeChannel)?.deliver)]);
    return Promise.resolve(undefined as never);
  };
  const opener = (name: string) => (...args: unknown[]) => {
    b.calls.push([name, ...args.filter((a) => !(a as FakeChannel)?.deliver)]);
    const answer = deferred<string>();
    b.opens.push(answer);
    return answer.promise;
  };
  b.deps = {
    createWidget: () => {
      const widget = new FakeWidget();
      b.widgets.push(widget);
      return widget;
    },
    saveDialog: async (path, filter) => {
      b.calls.push(['saveDialog', path, filter]);
      return b.saveDialogAnswer;
    },
    saveTextFile: async (path, contents) => {
      b.saved.push([path, contents]);
    },
    copyText: async (text) => void b.calls.push(['copyText', text]),
    readClipboardText: async () => 'clip',
    alert: (text) => void b.alerts.push(text),
    now: () => new Date(Date.UTC(2026, 2, 1, 14, 5)),
    observeSize: () => () => undefined,
    userAgent: () => 'Mozilla/5.0 (X11; Linux x86_64)',
    readPreference: (key) => b.preferences.get(key) ?? null,
    writePreference: (key, value) => void b.preferences.set(key, value),
    multiExec: new MultiExecGroup(),
    sessionChannel: (handler) => {
      const channel: FakeChannel = {
        onmessage: null,
        deliver: async (message) => {
          await handler(message);
        },
      };
      b.channels.push(channel);
      return channel;
    },
    api: {
      sshOpen: opener('ssh_open'),
      sshWrite: record('ssh_write'),
      sshResize: record('ssh_resize'),
      closeSession: record('session_close'),
      serialOpen: opener('serial_open'),
      serialWrite: record('serial_write'),
      serialBreak: record('serial_break'),
      serialClose: record('serial_close'),
      localShells: async () => {
        b.calls.push(['local_shells']);
        if (b.shells instanceof Error) throw b.shells;
        return b.shells as never;
      },
      localOpen: opener('local_open'),
      localWrite: record('local_write'),
      localResize: record('local_resize'),
      localClose: record('local_close'),
    } as SessionDeps['api'],
  };
  return b;
}

/** Lets queued promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

export const output = (text: string): SessionMessage => ({ kind: 'output', data: new TextEncoder().encode(text) });
export const closed = (error: string | null = null): SessionMessage => ({
  kind: 'closed',
  parts: error === null ? [] : [{ text: error }],
  error,
});
