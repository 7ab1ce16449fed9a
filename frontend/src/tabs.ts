// The workspace's tab strip: one tab per open session, its view below the strip (sshView.ts, serialView.ts,
// localShellView.ts, rdpView.ts), activation, closing and the tab's menu.
import { onLanguageChange, translator } from './i18n';
import { LocalShellView } from './localShellView';
import { multiExec, multiExecTabMarker } from './multiExec';
import { serialTabTip, SerialView } from './serialView';
import { ignore, type SessionView, type ViewOptions } from './sessionView';
import { sshTarget, SshView } from './sshView';
import { localStrings, treeStrings } from './strings';
import { defaultSessionDeps, type SessionDeps } from './terminalSession';
import type { Connection, LocalShell } from './types';
import { el, icon, showContextMenu } from './ui';

const tTree = translator(treeStrings);
const tLocal = translator(localStrings);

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
  /** The number of tabs whose session is open, after it changed. */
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
  private reported = 0;
  private readonly deps: SessionDeps;

  constructor(private readonly options: TabManagerOptions) {
    this.deps = options.deps ?? defaultSessionDeps;
    onLanguageChange(() => {
      for (const tab of this.tabs) tab.closeButton.title = tTree('tabs.close');
    });
  }

  open(connection: Connection, options: ViewOptions): TabRecord {
    const tip = connection.protocol === 'serial' ? serialTabTip(connection) : sshTarget(connection);
    const record = this.add(connection.name, tip, connection.protocol, options, (container, wrapped) => {
      if (connection.protocol === 'ssh') return SshView(connection, wrapped, container, this.deps);
      if (connection.protocol === 'serial') return SerialView(connection, container, this.deps, wrapped.onStateChange);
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
    return this.add(shell.name, tLocal('local.tabTip', { shell: shell.name }), 'laptop', options, (container, wrapped) =>
      LocalShellView(shell, container, this.deps, wrapped.onStateChange),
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
    this.reportLive();
  }

  /** The tabs whose session is open right now. */
  liveCount(): number {
    return this.tabs.filter((tab) => tab.session.live?.() ?? false).length;
  }

  private reportLive(): void {
    const count = this.liveCount();
    if (count === this.reported) return;
    this.reported = count;
    this.options.changed(count);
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
        this.reportLive();
      },
    };
    record.session = factory(view, wrapped);
    this.options.activeChanged(record.session);
    record.session.focus();
    this.reportLive();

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
