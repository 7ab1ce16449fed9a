// The page's start-up: the splash and its steps, the first snapshot, the side tabs, the sidebar splitter, the
// language menu and the about dialog. The helpers at the top are pure so that they can be tested alone.
import { api, emptySnapshot, errorText, invokeCommand } from './api';
import {
  applyTranslations,
  currentLanguage,
  languages,
  onLanguageChange,
  setLanguage,
  translator,
  type Translate,
} from './i18n';
import {
  advancedStrings,
  copilotStrings,
  importStrings,
  mainStrings,
  pageStrings,
  updateStrings,
} from './strings';
import type { StateSnapshot } from './types';
import { buildIconSprite, byId, el, icon, readStorage, showContextMenu, suppressBrowserMenu, writeStorage } from './ui';
import { VaultDialog, wireVaultToolbar } from './vault';
import { VaultManager } from './vaultManager';
import { setImportMenuItems, setVaultDialog, setVaultManager, setupConnections, type Connections } from './connections';
import { ImportDialog } from './importDialog';
import { createCopilotPanel, type CopilotPanel } from './copilotPanel';
import { setupCopilotExtras } from './copilotExtras';
import { keepToolbarFitting } from './toolbarFit';

/** The copilot panel's way to open a saved connection by id (the agent's open-connection event). */
export function openConnection(connectionId: string): Promise<boolean> {
  return connections ? connections.editors.openConnection(connectionId) : Promise.resolve(false);
}

// Wired by the modules that own them (tab manager, vault dialog and manager, import dialog):
export { setImportMenuItems, setTabManager, setVaultDialog, setVaultManager } from './connections';

export const SPLASH_MIN_MS = 900;
export const SPLASH_REMOVE_MS = 600;
const SIDEBAR_KEY = 'zolt.sidebar.width';

/** The sidebar width for a wanted width: at least 200 px, at most 60 % of the window's inner width. */
export function clampSidebarWidth(wanted: number, innerWidth: number): number {
  return Math.max(200, Math.min(wanted, innerWidth * 0.6));
}

/** The stored sidebar width, or null when nothing usable is stored (absent, not a number, or 0). */
export function storedSidebarWidth(text: string | null): number | null {
  if (text === null) return null;
  const value = Number(text);
  return Number.isFinite(value) && value !== 0 ? value : null;
}

/**
 * Why the window loaded the page again after its web process ended (the window adds "pageLost" to the address),
 * as the key of the text that says so; null for an ordinary start.
 */
export function pageLostKey(search: string): 'pageLost.crashed' | 'pageLost.memory' | null {
  const why = new URLSearchParams(search).get('pageLost');
  if (why === null) return null;
  return why === 'memory' ? 'pageLost.memory' : 'pageLost.crashed';
}

/** How long the splash still has to stay so that it shows at least SPLASH_MIN_MS from the start. */
export function splashWait(startedAt: number, now: number): number {
  return Math.max(0, SPLASH_MIN_MS - (now - startedAt));
}

export function statusLine(t: Translate, snapshot: StateSnapshot, tabs: number): string {
  return [
    t('status.connections', { n: snapshot.connections.length }),
    t('status.folders', { n: snapshot.folders.length }),
    t('status.sessions', { n: tabs }),
  ].join(' · ');
}

export { vaultView, type VaultView } from './vault';

// ---- The page ----

const tMain = translator(mainStrings);

/** A blocking message box of the desktop window; the web view's alert box when that fails. */
export async function messageBox(message: string, kind: 'info' | 'warning' | 'error' = 'info'): Promise<void> {
  try {
    await invokeCommand('plugin:dialog|message', { message, title: 'Halcyra', kind });
  } catch {
    window.alert(message);
  }
}

let startedAt = 0;
let snapshot: StateSnapshot = emptySnapshot;
let tabCount = 0;
let userChoseSideTab = false;
let connections: Connections | null = null;
const snapshotListeners: Array<(s: StateSnapshot) => void> = [];

export function currentSnapshot(): StateSnapshot {
  return snapshot;
}

/** Receivers of every applied snapshot (the views that follow the tree and the vault). */
export function onSnapshot(listener: (s: StateSnapshot) => void): void {
  snapshotListeners.push(listener);
}

export function setSplashStatus(text: string): void {
  const status = document.getElementById('splash-status');
  if (status) status.textContent = text;
}

export async function hideSplash(): Promise<void> {
  const splash = document.getElementById('splash');
  if (!splash) return;
  setSplashStatus(tMain('splash.ready'));
  const wait = splashWait(startedAt, performance.now());
  if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  splash.classList.add('done');
  performance.mark('halcyra-ready');
  const remove = () => splash.remove();
  splash.addEventListener('transitionend', remove, { once: true });
  setTimeout(remove, SPLASH_REMOVE_MS);
}

export function showSideTab(name: string): void {
  const radio = document.querySelector<HTMLInputElement>(`input[name="side-tab"][value="${CSS.escape(name)}"]`);
  if (radio) radio.checked = true;
  const panels: Record<string, string> = { tree: 'tree-panel', files: 'files-panel', snippets: 'snippets-panel' };
  for (const [value, id] of Object.entries(panels)) byId(id).hidden = value !== name;
}

/** Whether the user has picked a side tab himself since the page loaded. */
export function sideTabChosenByUser(): boolean {
  return userChoseSideTab;
}

function renderStatusLine(): void {
  byId('status-text').textContent = statusLine(tMain, snapshot, tabCount);
}

export function setTabCount(n: number): void {
  tabCount = n;
  renderStatusLine();
}

let copilot: CopilotPanel | null = null;

/** The copilot panel, once the page has started. */
export function copilotPanel(): CopilotPanel | null {
  return copilot;
}

let vaultDialog: VaultDialog | null = null;
let vaultManager: VaultManager | null = null;

/** The vault dialog and the vault manager, once the page has started. */
export function vaultViews(): { dialog: VaultDialog; manager: VaultManager } | null {
  return vaultDialog && vaultManager ? { dialog: vaultDialog, manager: vaultManager } : null;
}

function renderVaultState(): void {
  vaultDialog?.render(snapshot);
  vaultManager?.refresh();
}

export function applySnapshot(next: StateSnapshot): void {
  snapshot = next;
  connections?.tree.setTree(next);
  renderVaultState();
  if (connections?.editors.isEditing()) connections.editors.refresh();
  renderStatusLine();
  for (const listener of snapshotListeners) listener(next);
}

function setSidebarWidth(wanted: number): void {
  byId('main').style.setProperty('--sidebar-width', `${clampSidebarWidth(wanted, window.innerWidth)}px`);
}

function wireSplitter(): void {
  const splitter = byId('splitter');
  const main = byId('main');
  const sidebar = byId('sidebar');
  splitter.addEventListener('pointerdown', (down) => {
    down.preventDefault();
    splitter.setPointerCapture(down.pointerId);
    const origin = main.getBoundingClientRect().left + 8;
    const move = (event: PointerEvent) => setSidebarWidth(event.clientX - origin);
    const up = () => {
      splitter.removeEventListener('pointermove', move);
      splitter.removeEventListener('pointerup', up);
      splitter.removeEventListener('pointercancel', up);
      writeStorage(SIDEBAR_KEY, String(sidebar.getBoundingClientRect().width));
    };
    splitter.addEventListener('pointermove', move);
    splitter.addEventListener('pointerup', up);
    splitter.addEventListener('pointercancel', up);
  });
}

function openLanguageMenu(): void {
  const rect = byId('btn-lang').getBoundingClientRect();
  showContextMenu(
    rect.left,
    rect.bottom + 4,
    languages.map((language) => ({
      label: language.label,
      ...(language.code === currentLanguage() ? { icon: 'check' } : {}),
      action: () => setLanguage(language.code),
    })),
  );
}

async function openAbout(): Promise<void> {
  let version = '';
  try {
    const reply = await invokeCommand('plugin:app|version');
    version = typeof reply === 'string' ? reply : '';
  } catch {
    version = '';
  }
  byId('about-version').textContent = version;
  const dialog = byId<HTMLDialogElement>('about-dialog');
  if (!dialog.open) dialog.showModal();
  // Enter closes the box rather than starting an update check.
  dialog.querySelector<HTMLButtonElement>('button[value="close"]')?.focus();
}

// The tables whose keys the page's markup names. The import dialog, the copilot panel and the update check apply
// their own tables too when they are built; applying them here as well keeps the page whole in every language.
const markupTables = [pageStrings, advancedStrings, importStrings, copilotStrings, updateStrings];

function onLanguage(): void {
  for (const table of markupTables) applyTranslations(table);
  const language = languages.find((l) => l.code === currentLanguage());
  byId('lang-label').textContent = language?.short ?? 'EN';
  // The window's own boxes (confirmations, messages) label their buttons in the page's language.
  invokeCommand('plugin:window|set_language', { lang: currentLanguage() }).catch(() => undefined);
  applySnapshot(snapshot);
}

export interface StartOptions {
  logoUrl: string;
}

export function start(options: StartOptions): void {
  buildIconSprite();
  suppressBrowserMenu();
  // Files and links dropped outside the views that take drops must not replace the page; those views handle
  // their drops first.
  document.addEventListener('dragover', (event) => {
    if (event.defaultPrevented) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'none';
  });
  document.addEventListener('drop', (event) => event.preventDefault());
  startedAt = performance.now();
  performance.mark('halcyra-start', { startTime: startedAt });
  setSplashStatus(tMain('splash.starting'));

  document.addEventListener('click', (event) => {
    const closer = (event.target as Element | null)?.closest('[data-close]');
    if (!closer) return;
    const dialog = closer.closest('dialog');
    if (dialog) {
      event.preventDefault();
      dialog.close('cancel');
    }
  });

  snapshot = emptySnapshot;
  tabCount = 0;

  for (const radio of document.querySelectorAll<HTMLInputElement>('input[name="side-tab"]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      userChoseSideTab = true;
      showSideTab(radio.value);
    });
  }

  byId<HTMLImageElement>('about-logo').src = options.logoUrl;
  byId('about-year').textContent = String(new Date().getFullYear());

  byId('btn-about').addEventListener('click', () => void openAbout());
  byId('btn-lang').addEventListener('click', openLanguageMenu);
  vaultDialog = new VaultDialog(currentSnapshot, applySnapshot);
  vaultManager = new VaultManager(currentSnapshot, applySnapshot, vaultDialog);
  const manager = vaultManager;
  wireVaultToolbar(vaultDialog, () => void manager.open('secrets'));
  connections = setupConnections({ snapshot: currentSnapshot, apply: applySnapshot, messageBox });
  setVaultDialog(vaultDialog);
  setVaultManager(vaultManager);
  const importDialog = new ImportDialog({
    snapshot: currentSnapshot,
    apply: applySnapshot,
    expand: (folderId) => connections?.tree.expand(folderId),
  });
  setImportMenuItems(() => importDialog.menuItems());
  byId('btn-import').addEventListener('click', () => {
    const rect = byId('btn-import').getBoundingClientRect();
    showContextMenu(rect.left, rect.bottom + 4, importDialog.menuItems());
  });
  onLanguageChange(onLanguage);
  onLanguage();
  keepToolbarFitting(document.querySelector<HTMLElement>('.toolbar')!);
  // The copilot panel: its icons come from the sprite built above.
  copilot = createCopilotPanel({ openConnection });
  // Its settings dialog, chat history and MCP activity list.
  setupCopilotExtras();

  const stored = storedSidebarWidth(readStorage(SIDEBAR_KEY));
  if (stored !== null) setSidebarWidth(stored);
  wireSplitter();

  setSplashStatus(tMain('splash.loading'));
  api.treeList().then(
    async (reply) => {
      applySnapshot(reply);
      performance.mark('halcyra-tree-shown');
      await hideSplash();
      const lost = pageLostKey(location.search);
      if (lost !== null) {
        // Said once: a later reload of this page is an ordinary one.
        history.replaceState(null, '', location.pathname);
        void messageBox(tMain(lost), 'warning');
      }
      if (reply.vault.status === 'locked') void vaultDialog?.run('unlock');
    },
    async (error: unknown) => {
      await hideSplash();
      await messageBox(tMain('error.load', { error: errorText(error) }), 'error');
    },
  );
}
