// What the three terminal views (SSH, serial port, local shell) share around their session: the back-end
// commands and page services they use, and `TerminalSession`, the terminal widget of a view joined to the
// view's session life cycle (typed input to the open session, the grid's size, output through the session log
// to the widget, the end and failure lines, the reconnect prompt).
import { api, sessionChannel, type SessionMessage } from './api';
import { highlightPreference, storeHighlightPreference } from './highlighter';
import { translator } from './i18n';
import type { IpcChannel } from './ipc';
import type { MultiExecGroup } from './multiExec';
import { ignore, SessionLifecycle, type SessionChannelFactory, type SessionView } from './sessionView';
import { SessionLogWriter, type SessionLogDeps } from './sessionLog';
import { terminalStrings, terminalToolsStrings } from './strings';
import { defaultTerminalDeps, GREY, RED, TerminalCore, type TerminalCoreOptions, type TerminalDeps } from './terminalView';
import { readStorage, writeStorage } from './ui';

const tTerm = translator(terminalStrings);
const tTools = translator(terminalToolsStrings);

/** The back-end commands and the channel factory the terminal views use; the tests give their own. */
export interface SessionDeps extends TerminalDeps {
  api: Pick<
    typeof api,
    | 'sshOpen'
    | 'sshWrite'
    | 'sshResize'
    | 'closeSession'
    | 'serialOpen'
    | 'serialWrite'
    | 'serialBreak'
    | 'serialClose'
    | 'localShells'
    | 'localOpen'
    | 'localWrite'
    | 'localResize'
    | 'localClose'
  >;
  sessionChannel: SessionChannelFactory;
  userAgent: () => string;
  readPreference: (key: string) => string | null;
  writePreference: (key: string, value: string) => void;
  /** The session logs of the SSH and serial views. */
  logs?: SessionLogDeps;
  /** The MultiExec group the SSH views join; the page's own when absent. */
  multiExec?: MultiExecGroup;
}

export const defaultSessionDeps: SessionDeps = {
  ...defaultTerminalDeps,
  api,
  sessionChannel,
  userAgent: () => navigator.userAgent,
  readPreference: readStorage,
  writePreference: writeStorage,
};

/** The session log writer of a view, with its lines in the view's terminal. */
export function logWriterFor(name: string, core: () => TerminalCore, deps: SessionLogDeps): SessionLogWriter {
  return new SessionLogWriter(
    name,
    {
      started: (path) => core().line(GREY, tTools('log.started', { path })),
      stopped: () => core().line(GREY, tTools('log.stopped')),
      failed: (error) => core().line(RED, tTools('log.failed', { error })),
    },
    deps,
  );
}

/** The keyword highlighter's settings of a new view: the stored preference, and where a switch goes. */
export function highlightOptions(deps: SessionDeps) {
  return {
    initial: highlightPreference(deps.readPreference),
    store: (on: boolean) => storeHighlightPreference(deps.writePreference, on),
  };
}

/** The commands of one kind of terminal session. */
export interface TerminalCommands {
  write(id: string, data: string): Promise<unknown>;
  /** The grid's size; absent where the session has none (a serial port). */
  resize?(id: string, cols: number, rows: number): Promise<unknown>;
  close(id: string): Promise<unknown>;
}

export interface TerminalSessionOptions {
  deps: SessionDeps;
  commands: TerminalCommands;
  /** The widget's settings; the session supplies its input, size, session state and reconnect. */
  terminal: Omit<TerminalCoreOptions, 'deps' | 'hasSession' | 'input' | 'resized' | 'reconnect'>;
  /** What Enter at the prompt does (the view opens again, perhaps after asking). */
  reconnect(): void;
  /** The session log the output is copied to. */
  log?: SessionLogWriter;
  /** Input after it went to the open session. */
  typed?(data: string): void;
  /** The frames other than output and the end. */
  frame?(message: SessionMessage): void;
  /** After the grid's size went to the adopted session. */
  adopted?(id: string): void;
  /** The failure's lines; the prompt follows. */
  failed(failure: unknown): void;
  /** Before the end line. */
  ended?(error: string | null): void;
  /** The line of a clean end. */
  cleanEnd: () => string;
  /** After a session was adopted or ended. */
  stateChanged?(): void;
}

/** A terminal view's widget and session. */
export class TerminalSession {
  readonly core: TerminalCore;
  readonly session: SessionLifecycle;

  constructor(container: HTMLElement, private readonly options: TerminalSessionOptions) {
    const { deps, commands } = options;
    this.session = new SessionLifecycle(deps.sessionChannel, (id) => commands.close(id), {
      frame: (message) => {
        if (message.kind !== 'output') return options.frame?.(message);
        options.log?.write(message.data);
        return this.core.output(message.data);
      },
      adopted: (id) => {
        commands.resize?.(id, this.core.widget.cols, this.core.widget.rows).catch(ignore);
        options.adopted?.(id);
        options.stateChanged?.();
      },
      failed: (failure) => {
        options.failed(failure);
        this.core.prompt.offer();
      },
      ended: (error) => {
        options.ended?.(error);
        if (error !== null) this.core.line(RED, tTerm('term.closedError', { error }), true);
        else this.core.line(GREY, options.cleanEnd(), true);
        this.core.prompt.offer();
        options.stateChanged?.();
      },
    });
    this.core = new TerminalCore(container, {
      ...options.terminal,
      deps,
      hasSession: () => this.session.live,
      input: (data) => {
        if (!this.send(data)) return;
        options.typed?.(data);
      },
      ...(commands.resize
        ? {
            resized: (cols: number, rows: number) => {
              if (this.session.id !== null) commands.resize?.(this.session.id, cols, rows).catch(ignore);
            },
          }
        : {}),
      reconnect: () => options.reconnect(),
    });
  }

  /** Text to the open session; false when none is open. */
  send(data: string): boolean {
    const id = this.session.id;
    if (id === null) return false;
    this.options.commands.write(id, data).catch(ignore);
    return true;
  }

  /**
   * Opens the session when the view is idle: `announce` writes the view's line first, `start` makes the open
   * call with the channel and the grid's size. False when the view is not idle.
   */
  open(start: (channel: IpcChannel, cols: number, rows: number) => Promise<string>, announce?: () => void): boolean {
    if (!this.session.idle) return false;
    // A reconnect chosen from a menu while the prompt waits for Enter.
    this.core.prompt.armed = false;
    announce?.();
    return this.session.open((channel) => start(channel, this.core.widget.cols, this.core.widget.rows));
  }

  /** The view's part of the tab: focus, refit, and the end of the session, the log and the widget. */
  view(extra: Pick<SessionView, 'target' | 'ssh'> & { dispose?: () => void } = {}): SessionView {
    const { dispose, ...handles } = extra;
    return {
      focus: () => this.core.focus(),
      shown: () => this.core.shown(),
      live: () => this.session.live,
      dispose: () => {
        this.session.dispose();
        this.options.log?.dispose();
        dispose?.();
        this.core.dispose();
      },
      ...handles,
    };
  }
}
