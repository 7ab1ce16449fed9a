// The update check: a silent check 5 s after start and every 12 hours from start, a notice in the status bar
// when a newer version exists (until the user dismisses that version), and the about dialog's update button and
// status line. Opening the download page is the back-end's job: the page only names the page and the language.
import { api, errorText } from './api';
import { applyTranslations, currentLanguage, onLanguageChange, translator } from './i18n';
import { updateStrings } from './strings';
import type { UpdateInfo } from './types';
import { el, icon, readStorage, writeStorage } from './ui';

const t = translator(updateStrings);

export const FIRST_CHECK_MS = 5_000;
export const CHECK_EVERY_MS = 720 * 60 * 1000;
export const SKIPPED_KEY = 'update.skippedVersion';

export interface UpdateDeps {
  api: Pick<typeof api, 'updateCheck' | 'updateOpenPage'>;
  readStorage: (key: string) => string | null;
  writeStorage: (key: string, value: string) => void;
  setTimeout: (run: () => void, ms: number) => unknown;
  setInterval: (run: () => void, ms: number) => unknown;
  root: Document;
}

export const defaultUpdateDeps: UpdateDeps = {
  api,
  readStorage,
  writeStorage,
  setTimeout: (run, ms) => window.setTimeout(run, ms),
  setInterval: (run, ms) => window.setInterval(run, ms),
  root: document,
};

export class UpdateChecker {
  /** The last successful reply. */
  last: UpdateInfo | null = null;
  private status: (() => string) | null = null;
  readonly notice: HTMLElement;
  private readonly noticeButton: HTMLButtonElement;
  private readonly noticeText: HTMLElement;
  private readonly dismissButton: HTMLButtonElement;
  private readonly aboutButton: HTMLButtonElement;
  private readonly statusLine: HTMLElement;

  constructor(private readonly deps: UpdateDeps = defaultUpdateDeps) {
    const byId = <T extends HTMLElement>(id: string): T => {
      const found = deps.root.getElementById(id);
      if (!found) throw new Error(`the page has no element #${id}`);
      return found as T;
    };
    this.aboutButton = byId<HTMLButtonElement>('about-update-check');
    this.statusLine = byId('about-update-status');

    this.notice = el('span', 'update-notice');
    this.notice.hidden = true;
    this.noticeButton = el('button');
    this.noticeButton.type = 'button';
    this.noticeText = el('span');
    this.noticeButton.append(icon('download'), this.noticeText);
    this.dismissButton = el('button', 'dismiss');
    this.dismissButton.type = 'button';
    this.dismissButton.append(icon('close'));
    this.notice.append(this.noticeButton, this.dismissButton);
    const bar = deps.root.querySelector('.statusbar');
    if (!bar) throw new Error('the page has no status bar');
    bar.insertBefore(this.notice, bar.lastElementChild);

    this.noticeButton.addEventListener('click', () => void this.openDownloadPage());
    this.dismissButton.addEventListener('click', () => {
      const latest = this.last?.latest;
      if (latest) deps.writeStorage(SKIPPED_KEY, latest);
      this.refresh();
    });
    this.aboutButton.addEventListener('click', () => {
      if (this.last?.available) void this.openDownloadPage();
      else void this.check(true);
    });

    applyTranslations(updateStrings, deps.root);
    onLanguageChange(() => {
      applyTranslations(updateStrings, deps.root);
      this.refresh();
      this.setStatus(this.status);
    });
    this.refresh();

    deps.setTimeout(() => void this.check(false), FIRST_CHECK_MS);
    deps.setInterval(() => void this.check(false), CHECK_EVERY_MS);
  }

  async check(interactive: boolean): Promise<void> {
    if (interactive) {
      this.aboutButton.disabled = true;
      this.setStatus(() => t('update.checking'));
    }
    try {
      const reply = await this.deps.api.updateCheck();
      this.last = reply;
      if (interactive) {
        this.setStatus(() =>
          reply.available ? t('update.available', { version: reply.latest ?? '' }) : t('update.upToDate'),
        );
      }
    } catch (failure) {
      if (interactive) {
        const text = errorText(failure);
        this.setStatus(() => t('update.error', { error: text }));
      }
    }
    this.aboutButton.disabled = false;
    this.refresh();
  }

  refresh(): void {
    const last = this.last;
    const skipped = this.deps.readStorage(SKIPPED_KEY);
    this.notice.hidden = !(last?.available && last.latest !== skipped);
    if (last?.latest) {
      this.noticeText.textContent = t('update.notice', { version: last.latest });
      this.noticeButton.title = t('update.noticeHint');
      this.dismissButton.title = t('update.dismiss');
    }
    this.aboutButton.textContent = t(last?.available ? 'update.download' : 'update.check');
  }

  async openDownloadPage(): Promise<void> {
    try {
      await this.deps.api.updateOpenPage('download', currentLanguage());
    } catch (failure) {
      const text = errorText(failure);
      this.setStatus(() => t('update.openError', { error: text }));
    }
  }

  private setStatus(status: (() => string) | null): void {
    this.status = status;
    this.statusLine.textContent = status ? status() : '';
  }
}
