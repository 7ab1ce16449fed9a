// The files panel's rules without the page: the size, mode and date texts, parent paths, shell quoting and the
// control-character check for paths typed into the terminal, the progress label, the places of sessions and the
// guard that drops stale listings.
import type { Translate } from './i18n';
import type { SftpEntry, TransferProgress } from './types';

const UNITS = ['KB', 'MB', 'GB', 'TB'] as const;

/** 1023 → "1023 B", 1536 → "1.5 KB" (in English), 10240 → "10 KB". */
export function formatSize(bytes: number, locale: string): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value < 10 ? 1 : 0;
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: digits }).format(value)} ${UNITS[unit]}`;
}

/** The nine permission characters of a mode (bits 8 to 0; no file-type letter), or "" for none. */
export function modeText(mode: number | null): string {
  if (mode === null) return '';
  const letters = 'rwxrwxrwx';
  let out = '';
  for (let bit = 8; bit >= 0; bit -= 1) out += mode & (1 << bit) ? letters[8 - bit] : '-';
  return out;
}

/** The local date and time (short styles) of seconds since the epoch, or "" when none (null or 0). */
export function modifiedText(modified: number | null, locale: string): string {
  if (!modified) return '';
  return new Intl.DateTimeFormat(locale, { dateStyle: 'short', timeStyle: 'short' }).format(new Date(modified * 1000));
}

/** "/" for "/"; else the path without its last component, or "/" when nothing remains. */
export function parentPath(path: string): string {
  if (path === '/') return '/';
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut <= 0 ? '/' : trimmed.slice(0, cut);
}

/** One word for a POSIX shell: quotes at each end, every ' inside written as '\''. */
export function shellQuote(text: string): string {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

/** Whether the text holds a C0 or C1 control character or DEL, which quoting cannot keep from the terminal. */
export function hasControlCharacter(text: string): boolean {
  return /[\u0000-\u001f\u007f-\u009f]/.test(text);
}

/** The text typed into the terminal to go to the folder, or null when the path is not safe to type. */
export function cdCommand(path: string): string | null {
  return hasControlCharacter(path) ? null : `cd ${shellQuote(path)}\r`;
}

/** A new name typed by the user, trimmed; null when it is empty or holds "/". */
export function checkedName(text: string): string | null {
  const name = text.trim();
  return name === '' || name.includes('/') ? null : name;
}

/** The path of an entry renamed inside its folder. */
export function renamedPath(path: string, name: string): string {
  return `${parentPath(path).replace(/\/$/, '')}/${name}`;
}

/** {folders} and {files} of the status line (links to folders count as folders). */
export function statusText(t: Translate, entries: readonly SftpEntry[]): string {
  const folders = entries.filter((e) => e.isDir).length;
  return t('files.status', {
    folders: t('files.statusFolders', { n: folders }),
    files: t('files.statusFiles', { n: entries.length - folders }),
  });
}

/** The transfer bar's label and the fill's width in percent for one report. */
export function progressView(
  t: Translate,
  verb: string,
  p: TransferProgress,
  locale: string,
): { label: string; percent: number } {
  const counter = p.count > 1 ? `${p.index}/${p.count} · ` : '';
  const done =
    p.total !== 0
      ? t('files.progressOf', { done: formatSize(p.done, locale), total: formatSize(p.total, locale) })
      : formatSize(p.done, locale);
  const percent = p.total !== 0 ? Math.round((100 * p.done) / p.total) : 100;
  return { label: t('files.progress', { verb, counter, file: p.file, done }), percent };
}

/** What the panel knows of a session: the folder last listed for it and whether it follows the terminal. */
export interface Place {
  path: string;
  follow: boolean;
}

/** What setTarget needs of a target. */
export interface TargetInfo {
  sessionId: string | null;
  cwd: string | null;
}

/** The places of sessions for the life of the page. */
export class Places {
  private readonly places = new Map<string, Place>();

  /** The session's place, made on first sight ({cwd or "", follow}); `fresh` tells whether it was new. */
  take(sessionId: string, cwd: string | null): { place: Place; fresh: boolean } {
    const known = this.places.get(sessionId);
    if (known) return { place: known, fresh: false };
    const place = { path: cwd ?? '', follow: true };
    this.places.set(sessionId, place);
    return { place, fresh: true };
  }
}

/**
 * The folder to list when a target is taken: the terminal's folder when following and it differs from the folder
 * shown; else the place's folder when the session changed; else nothing.
 */
export function folderToList(previousSession: string | null, target: TargetInfo, place: Place, shown: string | null): string | null {
  if (place.follow && target.cwd !== null && target.cwd !== shown) return target.cwd;
  if (target.sessionId !== previousSession) return place.path;
  return null;
}

/** Listings in flight: only the newest one's answer or error is shown, and only for the session it was made for. */
export class ListingGuard {
  private counter = 0;

  start(): number {
    this.counter += 1;
    return this.counter;
  }

  /** Whether the answer of listing `ticket` made for `sessionId` may still be shown. */
  current(ticket: number, sessionId: string, targetSession: string | null): boolean {
    return ticket === this.counter && sessionId === targetSession;
  }
}
