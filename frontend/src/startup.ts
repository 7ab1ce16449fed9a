// The page's frame and its start: the splash and its steps, the snapshot the page shows and the status line, the
// side tabs, the sidebar splitter, the language menu and the about dialog. The page's views are built and wired in
// main.ts. The helpers at the top are pure so that they can be tested alone.
import { emptySnapshot, invokeCommand } from './api';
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
import { buildIconSprite, byId, readStorage, showContextMenu, suppressBrowserMenu, writeStorage } from './ui';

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

/**
 * The snapshot the page shows and the views that follow it, in the order they were added; the status line counts
 * its connections and folders and the open sessions.
 */
export class PageSnapshot {
  private snapshot: StateSnapshot = emptySnapshot;
  private tabCount = 0;
  private readonly followers: Array<(s: StateSnapshot) => void> = [];

  readonly current = (): StateSnapshot => this.snapshot;

  readonly apply = (next: StateSnapshot): void => {
    this.snapshot = next;
    for (const follower of this.followers) follower(next);
    this.renderStatusLine();
  };

  /** Adds a view that is given every applied snapshot, after those added before it. */
  follow(follower: (s: StateSnapshot) => void): void {
    this.followers.push(follower);
  }

  readonly setTabCount = (n: number): void => {
    this.tabCount = n;
    this.renderStatusLine();
  };

  private renderStatusLine(): void {
    byId('status-text').textContent = statusLine(tMain, this.snapshot, this.tabCount);
  }
}

export interface StartOptions {
  logoUrl: string;
}

// The tables whose keys the page's markup names. The import dialog, the copilot panel and the update check apply
// their own tables too when they are built; applying them here as well keeps the page whole in every language.
const markupTables = [pageStrings, advancedStrings, importStrings, copilotStrings, updateStrings];

/**
 * The page around its views: the splash, the side tabs, the sidebar splitter, the language menu and the about
 * dialog. Built first, before any view: it builds the icon sprite the views draw with.
 */
export class PageFrame {
  private readonly startedAt = performance.now();
  private userChoseSideTab = false;

  constructor(options: StartOptions) {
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
    performance.mark('halcyra-start', { startTime: this.startedAt });
    this.setSplashStatus(tMain('splash.starting'));

    document.addEventListener('click', (event) => {
      const closer = (event.target as Element | null)?.closest('[data-close]');
      if (!closer) return;
      const dialog = closer.closest('dialog');
      if (dialog) {
        event.preventDefault();
        dialog.close('cancel');
      }
    });

    for (const radio of document.querySelectorAll<HTMLInputElement>('input[name="side-tab"]')) {
      radio.addEventListener('change', () => {
        if (!radio.checked) return;
        this.userChoseSideTab = true;
        this.showSideTab(radio.value);
      });
    }

    byId<HTMLImageElement>('about-logo').src = options.logoUrl;
    byId('about-year').textContent = String(new Date().getFullYear());

    byId('btn-about').addEventListener('click', () => void openAbout());
    byId('btn-lang').addEventListener('click', openLanguageMenu);
  }

  /**
   * Follows the page's language: the markup's texts, the language button and the window's own boxes, then
   * `redraw` (the views' texts that are drawn from the snapshot).
   */
  followLanguage(redraw: () => void): void {
    const onLanguage = () => {
      for (const table of markupTables) applyTranslations(table);
      const language = languages.find((l) => l.code === currentLanguage());
      byId('lang-label').textContent = language?.short ?? 'EN';
      // The window's own boxes (confirmations, messages) label their buttons in the page's language.
      invokeCommand('plugin:window|set_language', { lang: currentLanguage() }).catch(() => undefined);
      redraw();
    };
    onLanguageChange(onLanguage);
    onLanguage();
  }

  /** The stored sidebar width, and the splitter that changes and stores it. */
  wireSidebar(): void {
    const stored = storedSidebarWidth(readStorage(SIDEBAR_KEY));
    if (stored !== null) setSidebarWidth(stored);
    wireSplitter();
  }

  setSplashStatus(text: string): void {
    const status = document.getElementById('splash-status');
    if (status) status.textContent = text;
  }

  async hideSplash(): Promise<void> {
    const splash = document.getElementById('splash');
    if (!splash) return;
    this.setSplashStatus(tMain('splash.ready'));
    // A timer's delay is whole milliseconds and may end a fraction early against performance.now(): wait again
    // until the time has truly passed.
    for (let wait = splashWait(this.startedAt, performance.now()); wait > 0; ) {
      await new Promise((resolve) => setTimeout(resolve, Math.ceil(wait)));
      wait = splashWait(this.startedAt, performance.now());
    }
    splash.classList.add('done');
    performance.mark('halcyra-ready');
    const remove = () => splash.remove();
    splash.addEventListener('transitionend', remove, { once: true });
    setTimeout(remove, SPLASH_REMOVE_MS);
  }

  showSideTab(name: string): void {
    const radio = document.querySelector<HTMLInputElement>(`input[name="side-tab"][value="${CSS.escape(name)}"]`);
    if (radio) radio.checked = true;
    const panels: Record<string, string> = { tree: 'tree-panel', files: 'files-panel', snippets: 'snippets-panel' };
    for (const [value, id] of Object.entries(panels)) byId(id).hidden = value !== name;
  }

  /** Whether the user has picked a side tab himself since the page loaded. */
  sideTabChosenByUser(): boolean {
    return this.userChoseSideTab;
  }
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
