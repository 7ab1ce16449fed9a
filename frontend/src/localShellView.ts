// The local shell: the view of its tab (a terminal that starts the shell again on Enter after it ended) and the
// local-terminal button of the toolbar with its menu of the shells found.
import { errorText } from './api';
import { translator } from './i18n';
import { ignore, type SessionView } from './sessionView';
import { localStrings, terminalStrings } from './strings';
import { defaultSessionDeps, highlightOptions, TerminalSession, type SessionDeps } from './terminalSession';
import { RED } from './terminalView';
import type { LocalShell } from './types';
import { showContextMenu } from './ui';

const tTerm = translator(terminalStrings);
const tLocal = translator(localStrings);

// ---- The view ----

export function LocalShellView(
  shell: LocalShell,
  container: HTMLElement,
  deps: SessionDeps = defaultSessionDeps,
  stateChanged: () => void = ignore,
): SessionView {
  const term: TerminalSession = new TerminalSession(container, {
    deps,
    commands: {
      write: (id, data) => deps.api.localWrite(id, data),
      resize: (id, cols, rows) => deps.api.localResize(id, cols, rows),
      close: (id) => deps.api.localClose(id),
    },
    terminal: {
      conpty: shell.kind !== 'unix' && deps.userAgent().includes('Windows'),
      name: () => shell.name,
      highlight: highlightOptions(deps),
      hint: () => tLocal('local.reopenHint'),
    },
    reconnect: () => open(),
    failed: (failure) => term.core.line(RED, tLocal('local.openFailed', { error: errorText(failure) })),
    cleanEnd: () => tTerm('term.closed'),
    stateChanged,
  });

  const open = () => term.open((channel, cols, rows) => deps.api.localOpen(shell.id, cols, rows, channel));

  open();
  return term.view();
}

// ---- The button and its menu ----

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
