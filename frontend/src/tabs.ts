// The workspace: the tab strip with one tab per open session, the three terminal views (SSH, serial port,
// local shell) and the local-terminal button of the toolbar with its shell menu.
import { api, defaultSerialOptions, errorText, serialSummary, sessionChannel, type SessionMessage } from './api';
import { highlightPreference, storeHighlightPreference } from './highlighter';
import { HostMonitorBar, TunnelBar } from './hostBar';
import { onLanguageChange, translator } from './i18n';
import type { IpcChannel } from './ipc';
import { multiExec, multiExecBanner, multiExecTabMarker, type MultiExecGroup, type MultiExecMember } from './multiExec';
import { localStrings, serialStrings, terminalStrings, terminalToolsStrings, treeStrings } from './strings';
import {
  defaultTerminalDeps,
  GREY,
  RED,
  TerminalCore,
  YELLOW,
  type TerminalDeps,
} from './terminalView';
import type { Connection, LocalShell } from './types';
import { defaultSessionLogDeps, logWantedByDefault, sessionLogMenuItems, SessionLogWriter, type SessionLogDeps } from './sessionLog';
import { el, icon, showContextMenu } from './ui';

const tTerm = translator(terminalStrings);
const tTree = translator(treeStrings);
const tSerial = translator(serialStrings);
const tLocal = translator(localStrings);
const tTools = translator(terminalToolsStrings);

// ---- Shared records ----

export interface SessionTarget {
  sessionId: string | null;
  protocol: 'ssh' | 'rdp';
  name: string;
}

export interface SshHandle {
  connection: Connection;
  sessionId: string | null;
  cwd: string | null;
  send(text: string): void;
}

/** What every view factory returns. */
export interface SessionView {
  focus(): void;
  shown(): void;
  dispose(): void;
  /** SSH and RDP views: the session the copilot panel treats as focused. */
  target?: () => SessionTarget;
  /** SSH view: what the snippets and files panels use. */
  ssh?: () => SshHandle;
}

export interface Relogin {
  connection: Connection;
  secret: string | null;
  remember: boolean;
}

export interface ViewOptions {
  secret: string | null;
  remember: boolean;
  onConnected(remember: boolean): void;
  onStateChange(): void;
  relogin?: () => Promise<Relogin | null>;
}

/** The back-end commands and the channel factory the views use; the tests give their own. */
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
  sessionChannel: (handler: (message: SessionMessage) => void | Promise<void>) => IpcChannel;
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
  readPreference: (key) => {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  writePreference: (key, value) => {
    try {
      localStorage.setItem(key, value);
    } catch {
      // not remembered
    }
  },
};

const ignore = () => undefined;

/** The session log writer of a view, with its lines in the view's terminal. */
function logWriterFor(name: string, core: () => TerminalCore, deps: SessionLogDeps): SessionLogWriter {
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

function sshTarget(connection: Connection): string {
  return `${connection.username}@${connection.host}:${connection.port}`;
}

/** The keyword highlighter's settings of a new view: the stored preference, and where a switch goes. */
function highlightOptions(deps: SessionDeps) {
  return {
    initial: highlightPreference(deps.readPreference),
    store: (on: boolean) => storeHighlightPreference(deps.writePreference, on),
  };
}

/** Whether a view's container is shown (the visible tab). */
function displayed(container: HTMLElement): boolean {
  return container.isConnected && container.closest('[hidden]') === null;
}

function serialOptionsOf(connection: Connection) {
  return connection.serial ?? defaultSerialOptions;
}

/** The end of a session: the red line with its error, or the grey clean-end line; then the prompt. */
function endLine(core: TerminalCore, error: string | null, clean: string): void {
  if (error !== null) core.line(RED, tTerm('term.closedError', { error }), true);
  else core.line(GREY, clean, true);
  core.prompt.offer();
}

// ---- SSH view ----

export function SshView(connection: Connection, options: ViewOptions, container: HTMLElement, deps: SessionDeps = defaultSessionDeps): SessionView {
  let current = connection;
  let sessionId: string | null = null;
  let disposed = false;
  let cwd: string | null = null;
  const logDeps = deps.logs ?? defaultSessionLogDeps;
  const log = logWriterFor(connection.name, () => core, logDeps);
  let loggedLastSession = false;
  const group = deps.multiExec ?? multiExec;
  const member: MultiExecMember = {
    alive: () => sessionId !== null,
    send: (text) => {
      if (sessionId !== null) deps.api.sshWrite(sessionId, text).catch(ignore);
    },
  };

  const core: TerminalCore = new TerminalCore(container, {
    deps,
    name: () => connection.name,
    hasSession: () => sessionId !== null,
    input: (data) => {
      if (sessionId === null) return;
      deps.api.sshWrite(sessionId, data).catch(ignore);
      if (displayed(container)) group.broadcast(member, data);
    },
    find: true,
    highlight: highlightOptions(deps),
    tailSections: () => [
      sessionLogMenuItems(log, logDeps),
      [{ label: tTools('mx.menu'), ...(group.on ? { icon: 'check' } : {}), action: () => group.toggle() }],
    ],
    resized: (cols, rows) => {
      if (sessionId !== null) deps.api.sshResize(sessionId, cols, rows).catch(ignore);
    },
    hint: () => tTerm('term.reconnectHint'),
    reconnect: () => void reconnect(),
  });
  // The tunnel bar and then the monitor bar; both are greyed while no session is open.
  const tunnelBar = TunnelBar();
  const monitor = HostMonitorBar(connection.username);
  container.append(tunnelBar.el, monitor.el);
  const setStale = (stale: boolean) => {
    tunnelBar.el.classList.toggle('stale', stale);
    monitor.el.classList.toggle('stale', stale);
  };
  const banner = multiExecBanner(group);
  container.prepend(banner.el);
  const leave = group.register(member);

  const handle = (attempt: { closed: boolean }, message: SessionMessage): void | Promise<void> => {
    if (disposed) return;
    switch (message.kind) {
      case 'output':
        log.write(message.data);
        return core.output(message.data);
      case 'notice':
        core.line(YELLOW, message.text);
        return;
      case 'stats':
        monitor.update(message.stats);
        if (message.stats.cwd && message.stats.cwd !== cwd) {
          cwd = message.stats.cwd;
          options.onStateChange();
        }
        return;
      case 'tunnels':
        tunnelBar.update(message.tunnels);
        return;
      case 'closed':
        attempt.closed = true;
        sessionId = null;
        loggedLastSession = log.enabled;
        log.dispose();
        group.notify();
        options.onStateChange();
        setStale(true);
        endLine(core, message.error, tTerm('term.closed'));
        return;
      default:
        return;
    }
  };

  const open = (secret: string | null, remember: boolean) => {
    core.line(GREY, tTerm('term.connecting', { target: sshTarget(current) }));
    const attempt = { closed: false };
    const channel = deps.sessionChannel((message) => handle(attempt, message));
    const { cols, rows } = core.widget;
    deps.api.sshOpen(current.id, secret, remember, cols, rows, channel).then(
      (id) => {
        if (disposed) {
          deps.api.closeSession(id).catch(ignore);
          return;
        }
        if (attempt.closed) return;
        sessionId = id;
        cwd = null;
        setStale(false);
        deps.api.sshResize(id, core.widget.cols, core.widget.rows).catch(ignore);
        log.setEnabled(loggedLastSession || logWantedByDefault(logDeps));
        group.notify();
        options.onConnected(remember);
        options.onStateChange();
      },
      (failure: unknown) => {
        if (disposed) return;
        core.line(RED, tTerm('term.connectFailed', { error: errorText(failure) }));
        if (secret === null) core.line(GREY, tTerm('term.vaultHint'));
        core.prompt.offer();
      },
    );
  };

  const reconnect = async () => {
    let next: Relogin | null;
    if (options.relogin) {
      try {
        next = await options.relogin();
      } catch {
        next = null;
      }
    } else {
      next = { connection: current, secret: null, remember: false };
    }
    if (disposed) return;
    if (next === null) {
      core.prompt.offer();
      return;
    }
    current = next.connection;
    open(next.secret, next.remember);
  };

  open(options.secret, options.remember);

  return {
    focus: () => core.focus(),
    shown: () => core.shown(),
    dispose: () => {
      disposed = true;
      log.dispose();
      leave();
      banner.dispose();
      monitor.dispose();
      tunnelBar.dispose();
      if (sessionId !== null) deps.api.closeSession(sessionId).catch(ignore);
      core.dispose();
    },
    target: () => ({ sessionId, protocol: 'ssh', name: connection.name }),
    ssh: () => ({
      connection: current,
      sessionId,
      cwd,
      send: (text: string) => {
        if (sessionId !== null) deps.api.sshWrite(sessionId, text).catch(ignore);
        core.focus();
      },
    }),
  };
}

// ---- Serial view ----

export function SerialView(connection: Connection, container: HTMLElement, deps: SessionDeps = defaultSessionDeps): SessionView {
  const port = connection.host;
  const settings = serialSummary(serialOptionsOf(connection));
  let sessionId: string | null = null;
  let closed = true;
  let opening = false;
  let disposed = false;
  const logDeps = deps.logs ?? defaultSessionLogDeps;
  const log = logWriterFor(connection.name, () => core, logDeps);

  const core: TerminalCore = new TerminalCore(container, {
    deps,
    name: () => connection.name,
    hasSession: () => !closed,
    input: (data) => {
      if (sessionId !== null && !closed) deps.api.serialWrite(sessionId, data).catch(ignore);
    },
    find: true,
    highlight: highlightOptions(deps),
    hint: () => tTerm('term.reconnectHint'),
    reconnect: () => open(),
    menuSection: () => [
      {
        label: tSerial('serial.break'),
        icon: 'bolt',
        disabled: closed,
        action: () => {
          if (sessionId !== null) deps.api.serialBreak(sessionId).catch(ignore);
        },
      },
      { label: tSerial('serial.reconnect'), icon: 'refresh', disabled: !closed || opening, action: () => open() },
    ],
    tailSections: () => [sessionLogMenuItems(log, logDeps)],
  });

  const handle = (attempt: { closed: boolean }, message: SessionMessage): void | Promise<void> => {
    if (disposed) return;
    if (message.kind === 'output') {
      log.write(message.data);
      return core.output(message.data);
    }
    if (message.kind !== 'closed') return;
    attempt.closed = true;
    closed = true;
    sessionId = null;
    endLine(core, message.error, tSerial('serial.closed'));
  };

  function open(): void {
    if (!closed || opening || disposed) return;
    opening = true;
    // A reconnect chosen from the menu while the prompt waits for Enter.
    core.prompt.armed = false;
    core.line(GREY, tSerial('serial.opening', { port, settings }));
    const attempt = { closed: false };
    const channel = deps.sessionChannel((message) => handle(attempt, message));
    deps.api.serialOpen(connection.id, channel).then(
      (id) => {
        opening = false;
        if (disposed) {
          deps.api.serialClose(id).catch(ignore);
          return;
        }
        if (attempt.closed) return;
        sessionId = id;
        closed = false;
        core.line(GREY, tSerial('serial.opened', { port }));
        log.setEnabled(logWantedByDefault(logDeps));
      },
      (failure: unknown) => {
        opening = false;
        if (disposed) return;
        core.line(RED, tSerial('serial.openFailed', { error: errorText(failure) }));
        core.prompt.offer();
      },
    );
  }

  open();

  return {
    focus: () => core.focus(),
    shown: () => core.shown(),
    dispose: () => {
      disposed = true;
      log.dispose();
      if (sessionId !== null) deps.api.serialClose(sessionId).catch(ignore);
      core.dispose();
    },
  };
}

// ---- Local shell view ----

export function LocalShellView(shell: LocalShell, container: HTMLElement, deps: SessionDeps = defaultSessionDeps): SessionView {
  let sessionId: string | null = null;
  let disposed = false;

  const core: TerminalCore = new TerminalCore(container, {
    deps,
    conpty: shell.kind !== 'unix' && deps.userAgent().includes('Windows'),
    name: () => shell.name,
    hasSession: () => sessionId !== null,
    input: (data) => {
      if (sessionId !== null) deps.api.localWrite(sessionId, data).catch(ignore);
    },
    highlight: highlightOptions(deps),
    resized: (cols, rows) => {
      if (sessionId !== null) deps.api.localResize(sessionId, cols, rows).catch(ignore);
    },
    hint: () => tLocal('local.reopenHint'),
    reconnect: () => open(),
  });

  const handle = (attempt: { closed: boolean }, message: SessionMessage): void | Promise<void> => {
    if (disposed) return;
    if (message.kind === 'output') return core.output(message.data);
    if (message.kind !== 'closed') return;
    attempt.closed = true;
    sessionId = null;
    endLine(core, message.error, tTerm('term.closed'));
  };

  function open(): void {
    const attempt = { closed: false };
    const channel = deps.sessionChannel((message) => handle(attempt, message));
    deps.api.localOpen(shell.id, core.widget.cols, core.widget.rows, channel).then(
      (id) => {
        if (disposed) {
          deps.api.localClose(id).catch(ignore);
          return;
        }
        if (attempt.closed) return;
        sessionId = id;
        deps.api.localResize(id, core.widget.cols, core.widget.rows).catch(ignore);
      },
      (failure: unknown) => {
        if (disposed) return;
        core.line(RED, tLocal('local.openFailed', { error: errorText(failure) }));
        core.prompt.offer();
      },
    );
  }

  open();

  return {
    focus: () => core.focus(),
    shown: () => core.shown(),
    dispose: () => {
      disposed = true;
      if (sessionId !== null) deps.api.localClose(sessionId).catch(ignore);
      core.dispose();
    },
  };
}

// ---- Tab manager ----

export interface TabRecord {
  id: number;
  button: HTMLElement;
  closeButton: HTMLButtonElement;
  view: HTMLElement;
  release: () => void;
  session: SessionView;
}

export type ViewFactory = (container: HTMLElement, options: ViewOptions) => SessionView;

export interface TabManagerOptions {
  bar: HTMLElement;
  views: HTMLElement;
  emptyState: HTMLElement;
  changed: (count: number) => void;
  activeChanged: (view: SessionView | null) => void;
  /** The RDP view's factory; it lands with the RDP view. */
  rdpView?: (connection: Connection, options: ViewOptions, container: HTMLElement) => SessionView;
  deps?: SessionDeps;
}

const placeholder: SessionView = { focus: ignore, shown: ignore, dispose: ignore };

export class TabManager {
  readonly tabs: TabRecord[] = [];
  active: TabRecord | null = null;
  private nextId = 1;
  private readonly deps: SessionDeps;

  constructor(private readonly options: TabManagerOptions) {
    this.deps = options.deps ?? defaultSessionDeps;
    onLanguageChange(() => {
      for (const tab of this.tabs) tab.closeButton.title = tTree('tabs.close');
    });
  }

  open(connection: Connection, options: ViewOptions): TabRecord {
    const tip =
      connection.protocol === 'serial'
        ? tSerial('serial.tabTip', { port: connection.host, settings: serialSummary(serialOptionsOf(connection)) })
        : sshTarget(connection);
    const record = this.add(connection.name, tip, connection.protocol, options, (container, wrapped) => {
      if (connection.protocol === 'ssh') return SshView(connection, wrapped, container, this.deps);
      if (connection.protocol === 'serial') return SerialView(connection, container, this.deps);
      return this.options.rdpView ? this.options.rdpView(connection, wrapped, container) : placeholder;
    });
    if (connection.protocol === 'ssh') {
      const title = record.button.querySelector('.tab-title');
      if (title) {
        const stopMarker = multiExecTabMarker(this.deps.multiExec ?? multiExec, record.button, title);
        const before = record.release;
        record.release = () => {
          before();
          stopMarker();
        };
      }
    }
    return record;
  }

  openLocal(shell: LocalShell): TabRecord {
    const options: ViewOptions = { secret: null, remember: false, onConnected: ignore, onStateChange: ignore };
    return this.add(shell.name, tLocal('local.tabTip', { shell: shell.name }), 'laptop', options, (container) =>
      LocalShellView(shell, container, this.deps),
    );
  }

  activate(tab: TabRecord): void {
    for (const other of this.tabs) {
      other.button.classList.toggle('active', other === tab);
      other.view.hidden = other !== tab;
    }
    this.active = tab;
    this.options.emptyState.hidden = true;
    tab.session.shown();
    tab.session.focus();
    this.options.activeChanged(tab.session);
  }

  close(tab: TabRecord): void {
    const at = this.tabs.indexOf(tab);
    if (at < 0) return;
    tab.release();
    tab.session.dispose();
    tab.button.remove();
    tab.view.remove();
    this.tabs.splice(at, 1);
    if (this.active === tab) {
      const next = this.tabs[at] ?? this.tabs[this.tabs.length - 1];
      if (next) {
        this.activate(next);
      } else {
        this.active = null;
        this.options.emptyState.hidden = false;
        this.options.activeChanged(null);
      }
    }
    this.options.changed(this.tabs.length);
  }

  private add(title: string, tip: string, iconName: string, options: ViewOptions, factory: ViewFactory): TabRecord {
    const id = this.nextId++;
    const view = el('div', 'view');
    this.options.views.append(view);

    const button = el('div', 'tab');
    button.setAttribute('role', 'tab');
    button.title = tip;
    button.dataset.tab = String(id);
    const closeButton = el('button', 'tab-close');
    closeButton.type = 'button';
    closeButton.title = tTree('tabs.close');
    closeButton.append(icon('close'));
    button.append(icon(iconName, iconName), el('span', 'tab-title', title), closeButton);
    this.options.bar.append(button);

    const record: TabRecord = { id, button, closeButton, view, release: ignore, session: placeholder };
    this.tabs.push(record);
    this.activate(record);

    const wrapped: ViewOptions = {
      ...options,
      onStateChange: () => {
        options.onStateChange();
        if (this.active === record) this.options.activeChanged(record.session);
      },
    };
    record.session = factory(view, wrapped);
    this.options.activeChanged(record.session);
    record.session.focus();
    this.options.changed(this.tabs.length);

    button.addEventListener('click', () => {
      if (this.tabs.includes(record)) this.activate(record);
    });
    button.addEventListener('auxclick', (event) => {
      if (event.button === 1) this.close(record);
    });
    closeButton.addEventListener('click', (event) => {
      event.stopPropagation();
      this.close(record);
    });
    button.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      showContextMenu(event.clientX, event.clientY, [
        { label: tTree('tabs.close'), icon: 'close', action: () => this.close(record) },
        {
          label: tTree('tabs.closeOthers'),
          disabled: this.tabs.length < 2,
          action: () => {
            for (const other of [...this.tabs]) if (other !== record) this.close(other);
          },
        },
        { label: tTree('tabs.closeAll'), action: () => this.closeAll() },
      ]);
    });
    return record;
  }

  closeAll(): void {
    for (const tab of [...this.tabs]) this.close(tab);
  }
}

// ---- Local shell button and menu ----

export const LOCAL_SHELL_KEY = 'zolt.local.shell';

/** The default shell: the one the preference names, else the first listed. */
export function defaultShell(shells: readonly LocalShell[], preferred: string | null): LocalShell | null {
  return shells.find((shell) => shell.id === preferred) ?? shells[0] ?? null;
}

export class LocalShellMenu {
  shells: LocalShell[] = [];
  private fetches = 0;

  constructor(
    private readonly openShell: (shell: LocalShell) => void,
    private readonly deps: SessionDeps = defaultSessionDeps,
    private readonly root: Document = document,
  ) {
    this.byId('btn-local').addEventListener('click', () => {
      const shell = this.defaultShell();
      if (shell) this.openShell(shell);
    });
    this.byId('btn-local-menu').addEventListener('click', () => this.showMenu());
    void this.refresh();
  }

  defaultShell(): LocalShell | null {
    return defaultShell(this.shells, this.deps.readPreference(LOCAL_SHELL_KEY));
  }

  async refresh(): Promise<void> {
    const fetch = ++this.fetches;
    let shells: LocalShell[];
    try {
      shells = await this.deps.api.localShells();
    } catch {
      shells = [];
    }
    // A later fetch has been started meanwhile: its answer counts.
    if (fetch !== this.fetches) return;
    this.shells = Array.isArray(shells) ? shells : [];
    const empty = this.shells.length === 0;
    this.byId('local-split').hidden = empty;
    this.byId('local-sep').hidden = empty;
  }

  showMenu(): void {
    const rect = this.byId('local-split').getBoundingClientRect();
    const chosen = this.defaultShell();
    showContextMenu(
      rect.left,
      rect.bottom + 4,
      this.shells.map((shell) => ({
        label: shell === chosen ? `${shell.name}  ·  ${tLocal('local.defaultShell')}` : shell.name,
        ...(shell === chosen ? { icon: 'check' } : {}),
        action: () => {
          this.deps.writePreference(LOCAL_SHELL_KEY, shell.id);
          this.openShell(shell);
        },
      })),
    );
    void this.refresh();
  }

  private byId(id: string): HTMLElement {
    const found = this.root.getElementById(id);
    if (!found) throw new Error(`the page has no element #${id}`);
    return found;
  }
}
